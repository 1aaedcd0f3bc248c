# Writes the built-in root list as C++ source: one raw string per PEM certificate of INPUT.
# Usage: cmake -DINPUT=<bundle.pem> -DOUTPUT=<file.cpp> -P GenerateCaBundle.cmake
# A missing bundle gives an empty list (with a warning): the system's default CA locations are
# then the only trust anchors.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" content)
else()
  message(WARNING "CA bundle ${INPUT} not found: the built-in root list will be empty")
  set(content "")
endif()

string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]*-----END CERTIFICATE-----" certs "${content}")
list(LENGTH certs count)

set(out "// Generated at build time from ${INPUT} by cmake/GenerateCaBundle.cmake. Do not edit.\n\n")
string(APPEND out "#include \"net/CaBundleEntries.h\"\n\nnamespace Poco::Velmora {\n\n")
string(APPEND out "const char* const kGeneratedCaBundle[] = {\n")
foreach(cert IN LISTS certs)
  string(APPEND out "R\"PEM(${cert}\n)PEM\",\n")
endforeach()
string(APPEND out "nullptr};\n\nconst unsigned kGeneratedCaBundleCount = ${count};\n\n}  // namespace Poco::Velmora\n")

# Rewrite only on change, so an unchanged bundle triggers no rebuild.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
