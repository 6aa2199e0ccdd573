#pragma once
// Included by exactly one file of each program that opens a GTK window. Under LeakSanitizer (the
// test build) the toolkit's own process-lifetime caches, never freed by design, would read as
// leaks at exit; they are named here so that leaks of our own still fail the run. Outside a
// sanitizer build nothing calls this.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:librsvg-2.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libfreetype.so\n";
}
