# Build-time values printed by `vantor -version`: the git description, the full
# commit id and the build's date. Computed when CMake configures the build.
execute_process(COMMAND git describe --tags --long --always
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE VANTOR_VERSION
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE VANTOR_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(TIMESTAMP VANTOR_BUILD_DATE "%Y-%m-%d %H:%M:%S")
