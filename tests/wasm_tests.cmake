# The tests as WebAssembly programs for node (the wasm-tests preset): the kernel rows' sweep, the
# differential and the painted-layer cases, and the behaviour tests against the reference
# model, each program built twice, with the plain core and with the SIMD128 one. The plug-in's
# source is linked into each program (a WebAssembly program has no loader of other modules);
# the tests reach it by name as a host does. Left out: the threads (the page runs one module
# instance per worker, sharing no memory) and the floating-point environment (WebAssembly has
# one rounding mode and no exception flags to set).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(DOTW_WASM_TEST_LINK_OPTIONS
  -sENVIRONMENT=node -sEXIT_RUNTIME=1 -sALLOW_MEMORY_GROWTH=1 -sINITIAL_MEMORY=67108864
  -sTOTAL_STACK=4194304
  # Node offers fetch, which the loader would use on a file path: read the file instead.
  -sWASM_ASYNC_COMPILATION=0)

foreach(core dotw_core dotw_core_simd128)
  string(REPLACE dotw_core "" suffix ${core})
  set(suffix "wasm${suffix}")   # wasm, wasm_simd128

  add_library(dotw_linked_plugin_${suffix} STATIC ${PROJECT_SOURCE_DIR}/src/plugin_exports/plugin_exports.cpp)
  target_include_directories(dotw_linked_plugin_${suffix} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(dotw_linked_plugin_${suffix} PUBLIC ${core})
  target_compile_options(dotw_linked_plugin_${suffix} PRIVATE ${DOTW_WARNINGS})

  add_library(dotw_test_support_${suffix} STATIC support/plugin_api.cpp support/tile_cases.cpp)
  target_include_directories(dotw_test_support_${suffix} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                                                                ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(dotw_test_support_${suffix} PRIVATE DOTW_PLUGIN_DEFAULT_PATH="linked")
  target_compile_options(dotw_test_support_${suffix} PRIVATE ${DOTW_TEST_WARNINGS})
  target_link_libraries(dotw_test_support_${suffix} PUBLIC dotw_host dotw_linked_plugin_${suffix} gtest)

  add_executable(dotw_tests_${suffix} test_main.cpp test_catalogue.cpp test_blend.cpp
                                      test_merge.cpp test_against_model.cpp)
  add_executable(dotw_internal_tests_${suffix} test_main.cpp test_screen.cpp test_cpu_features.cpp
                                               test_kernels.cpp)
  foreach(program dotw_tests_${suffix} dotw_internal_tests_${suffix})
    target_link_libraries(${program} PRIVATE dotw_test_support_${suffix} ${core})
    target_compile_options(${program} PRIVATE ${DOTW_TEST_WARNINGS})
    target_link_options(${program} PRIVATE ${DOTW_WASM_TEST_LINK_OPTIONS})
    if(IS_DIRECTORY /usr/share/nodejs)
      # emcc runs its JavaScript optimiser with node, which must find Debian's acorn.
      set_target_properties(${program} PROPERTIES
        RULE_LAUNCH_LINK "${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs")
    endif()
    # CMAKE_CROSSCOMPILING_EMULATOR (node) runs the program's loader.
    add_test(NAME ${program} COMMAND ${program})
  endforeach()
endforeach()

# The libraries the page reads and writes pictures with (web/libraries), each through a round trip
# in memory, and libjpeg, libtiff's JPEG strips and zlib against this machine's native libraries:
# native_fixtures, compiled and run here at build time with the native compiler, writes the JPEG
# files it compresses, the hashes of what it decodes them to, of the JPEG TIFFs it writes and
# reads and of what it deflates, for the WebAssembly program to do the same.
add_subdirectory(${PROJECT_SOURCE_DIR}/web/libraries ${CMAKE_BINARY_DIR}/web/libraries)
find_program(DOTW_NATIVE_CC NAMES cc gcc clang REQUIRED)
set(dotw_native_fixtures ${CMAKE_CURRENT_BINARY_DIR}/wasm/native_fixtures.h)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/wasm)
add_custom_command(OUTPUT ${dotw_native_fixtures}
  COMMAND ${DOTW_NATIVE_CC} -O2 -o ${CMAKE_CURRENT_BINARY_DIR}/wasm/native_fixtures
          ${CMAKE_CURRENT_SOURCE_DIR}/wasm/native_fixtures.c ${CMAKE_CURRENT_SOURCE_DIR}/wasm/native_cases.c -ltiff -ljpeg -lz
  COMMAND ${CMAKE_CURRENT_BINARY_DIR}/wasm/native_fixtures > ${dotw_native_fixtures}
  DEPENDS wasm/native_fixtures.c wasm/native_cases.c wasm/native_cases.h
  COMMENT "The JPEG, TIFF and deflate cases with the native libjpeg-turbo, libtiff and zlib"
  VERBATIM)
add_executable(dotw_web_libraries_tests wasm/test_web_libraries.cpp wasm/native_cases.c
                                        ${dotw_native_fixtures})
target_include_directories(dotw_web_libraries_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/wasm
                                                            ${CMAKE_CURRENT_SOURCE_DIR}/wasm)
target_link_libraries(dotw_web_libraries_tests PRIVATE
  dotw_web_png dotw_web_jpeg dotw_web_tiff dotw_web_qpdf dotw_web_zlib gtest_main)
target_compile_options(dotw_web_libraries_tests PRIVATE ${DOTW_TEST_WARNINGS})
target_link_options(dotw_web_libraries_tests PRIVATE ${DOTW_WASM_TEST_LINK_OPTIONS})
if(IS_DIRECTORY /usr/share/nodejs)
  set_target_properties(dotw_web_libraries_tests PROPERTIES
    RULE_LAUNCH_LINK "${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs")
endif()
add_test(NAME dotw_web_libraries_tests COMMAND dotw_web_libraries_tests)
