# Writes the trust roots of a PEM bundle into a C++ source, so the program carries its own set
# and never reads the system's store at run time. Run as: cmake -DINPUT=… -DOUTPUT=… -P this file.
file(READ "${INPUT}" pem)
string(FIND "${pem}" "-----BEGIN CERTIFICATE-----" first)
if(first EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds no certificate")
endif()
string(FIND "${pem}" ")telvo_roots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"http/roots.hpp\"\n\n"
  "namespace vmsdk::http {\n\n"
  "std::string_view builtin_roots_pem() noexcept {\n"
  "  static constexpr char pem[] = R\"telvo_roots(${pem})telvo_roots\";\n"
  "  return {pem, sizeof pem - 1};\n"
  "}\n\n"
  "}  // namespace vmsdk::http\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
