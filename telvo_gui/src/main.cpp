// Entry point of the one executable. The command line picks the role; the roles arrive with the
// daemon and the window. Until then the program says what it is and what this build holds.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 1) {
    std::puts(
        "telvo_gui: desktop client of the Velmora cloud network service.\n"
        "This build holds the protocol library (tunnel frames, payload cipher, signed account\n"
        "requests, RSA helpers, account reply records); the window, the \"Helper\" daemon and the\n"
        "\"systemctl\" installer are not part of it yet.");
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "Helper") == 0 || std::strcmp(argv[1], "systemctl") == 0)) {
    std::fprintf(stderr, "telvo_gui: the role \"%s\" is not part of this build yet\n", argv[1]);
    return 1;
  }
  return 0;  // any other command line does nothing
}
