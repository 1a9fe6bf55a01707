# Writes the build-time values printed by `vantor -version` into the header
# named by OUTPUT: the git description (last tag, commits since, short id),
# the full commit id and the build's date and time. src/app runs it at every
# build, so the values are those of the build, not of the last configure; the
# header is rewritten only when a value changed, and only version.cpp
# includes it, so that file alone is recompiled.
#
#   cmake -DSOURCE_DIR=<source tree> -DOUTPUT=<header> -P cmake/version.cmake
#
# A tree exported without its git history (scripts/package.sh builds the
# Debian package in one) carries the two git values in .tarball-version, one
# a line, written when it was exported.
if(EXISTS ${SOURCE_DIR}/.tarball-version)
  file(STRINGS ${SOURCE_DIR}/.tarball-version _values LIMIT_COUNT 2)
  list(GET _values 0 VANTOR_VERSION)
  list(GET _values 1 VANTOR_GIT_COMMIT)
else()
  execute_process(COMMAND git describe --tags --long --always
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE VANTOR_VERSION
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND git rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE VANTOR_GIT_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
string(TIMESTAMP VANTOR_BUILD_DATE "%Y-%m-%d %H:%M:%S")
file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [[
// Written at build time by cmake/version.cmake.
#pragma once
#define VANTOR_VERSION "@VANTOR_VERSION@"
#define VANTOR_GIT_COMMIT "@VANTOR_GIT_COMMIT@"
#define VANTOR_BUILD_DATE "@VANTOR_BUILD_DATE@"
]])
