# Every dependency is a Debian 12 package; run.sh/test.sh install them.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(TBB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(FastFloat REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(LIBSSH  REQUIRED IMPORTED_TARGET libssh>=0.10)
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka>=2.0)
# Boosted trees: libxgboost's C API. Debian's CMake package file for it names an
# executable (/usr/bin/xgboost) that the package does not install, so
# find_package(xgboost) fails; the header and the library are found directly.
find_path(XGBOOST_INCLUDE_DIR xgboost/c_api.h REQUIRED)
find_library(XGBOOST_LIBRARY NAMES xgboost REQUIRED)
add_library(xgboost::c_api UNKNOWN IMPORTED)
set_target_properties(xgboost::c_api PROPERTIES IMPORTED_LOCATION "${XGBOOST_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${XGBOOST_INCLUDE_DIR}")
# The HTTP server: Beast and Asio are header-only parts of Boost.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS headers)
# Tests and the benchmark are optional: the service builds without them
# (./run.sh installs only what the service needs; ./test.sh adds the rest).
if(ZOLT_BUILD_TESTS)
  find_package(GTest)
  # The tests' HTTP client.
  pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib>=0.11)
  if(NOT GTest_FOUND OR NOT HTTPLIB_FOUND)
    message(STATUS "GoogleTest or cpp-httplib not found: tests are not built")
    set(ZOLT_BUILD_TESTS OFF)
  endif()
endif()
if(ZOLT_BUILD_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: zolt_bench is not built")
    set(ZOLT_BUILD_BENCH OFF)
  endif()
endif()
