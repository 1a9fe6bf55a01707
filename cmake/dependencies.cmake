# Every third-party library, found once for the whole tree. Each comes from a
# Debian package installed by scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Protobuf REQUIRED)
find_package(rabbitmq-c REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS stacktrace_backtrace)
find_package(GTest REQUIRED)
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# jemalloc is the heap of every build but the sanitizer ones (their runtimes
# replace malloc themselves). Against glibc's malloc it loads the cache about
# a quarter faster, rebuilds it twice as fast and leaves about a third less
# resident memory after a load: the loaders' short-lived rows and sets do not
# pin the pages the long-lived cache values sit in.
option(VANTOR_JEMALLOC "Use jemalloc as the heap allocator (ignored with VANTOR_SANITIZE)" ON)
if(VANTOR_JEMALLOC AND NOT VANTOR_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  set(VANTOR_HAVE_JEMALLOC ON)
endif()
if(VANTOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(KNOT REQUIRED IMPORTED_TARGET libknot)
endif()

# Boost.Stacktrace with the libbacktrace back end needs these to print function
# names and file:line.
add_library(vantor_stacktrace INTERFACE)
target_link_libraries(vantor_stacktrace INTERFACE Boost::stacktrace_backtrace ${CMAKE_DL_LIBS} backtrace)
target_compile_definitions(vantor_stacktrace INTERFACE BOOST_STACKTRACE_USE_BACKTRACE)
# libbacktrace's header sits in GCC's private include folder, which clang does
# not search.
find_path(BACKTRACE_INCLUDE_DIR backtrace.h PATHS /usr/lib/gcc/x86_64-linux-gnu/12/include NO_DEFAULT_PATH)
if(BACKTRACE_INCLUDE_DIR AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Searched last, so GCC's own copies of compiler headers there never shadow clang's.
  target_compile_options(vantor_stacktrace INTERFACE -idirafter ${BACKTRACE_INCLUDE_DIR})
endif()

# The AF_XDP listener (App.XDPInterface) needs libbpf, libxdp and clang for
# the BPF target. Without any of them the node builds without it and refuses
# to start with the key set.
option(VANTOR_XDP "Build the AF_XDP listener when libbpf, libxdp and clang are found" ON)
pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
pkg_check_modules(LIBXDP IMPORTED_TARGET libxdp)
find_program(VANTOR_BPF_CLANG NAMES clang clang-14)
if(VANTOR_XDP AND LIBBPF_FOUND AND LIBXDP_FOUND AND VANTOR_BPF_CLANG)
  set(VANTOR_HAVE_XDP ON)
  message(STATUS "AF_XDP listener: on (libbpf ${LIBBPF_VERSION}, libxdp ${LIBXDP_VERSION})")
else()
  set(VANTOR_HAVE_XDP OFF)
  message(STATUS "AF_XDP listener: off (needs VANTOR_XDP, libbpf, libxdp and clang)")
endif()
