# ZOLT_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer on every target
# ZOLT_SANITIZE=thread   ThreadSanitizer on every target
# ZOLT_FUZZ=ON           libFuzzer targets tests/fuzz/fuzz_*.cpp -> fuzz_* (clang only);
#                        every library gets the fuzzer's coverage instrumentation
set(ZOLT_SANITIZE "" CACHE STRING "Sanitizers for every target: empty, address (with undefined) or thread")
option(ZOLT_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(ZOLT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZOLT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # The C11 thread calls the Kafka library uses, routed through the watched
  # pthread functions (see the source). -u pulls the object from the archive
  # into every executable, where it takes precedence over the C library's.
  add_library(zolt_tsan_c11 STATIC ${CMAKE_SOURCE_DIR}/cmake/tsan_c11_threads.cpp)
  link_libraries(zolt_tsan_c11)
  add_link_options(-Wl,-u,thrd_create)
elseif(NOT ZOLT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZOLT_SANITIZE must be empty, address or thread (got '${ZOLT_SANITIZE}')")
endif()

if(ZOLT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZOLT_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Called after the libraries exist.
function(zolt_fuzz_targets)
  if(NOT ZOLT_FUZZ)
    return()
  endif()
  file(GLOB fuzz_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
  foreach(src ${fuzz_srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    # The smallest library that holds the reader, so one target builds quickly.
    if(name STREQUAL "fuzz_csv")
      target_link_libraries(${name} PRIVATE zolt_data)
    elseif(name STREQUAL "fuzz_network_dump")
      target_link_libraries(${name} PRIVATE zolt_engine_neural)
    else()
      target_link_libraries(${name} PRIVATE zolt_service)
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
