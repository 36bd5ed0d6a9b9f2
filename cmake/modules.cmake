# A static library that may not have sources yet (a module still being written).
function(vantrell_static_library name sources)
  if(NOT sources)
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${name} STATIC ${sources})
endfunction()

# One static library per source folder; every .cpp in the folder (and, with RECURSE,
# its subfolders) belongs to it, so adding a file needs no edit here.
function(vantrell_module name)
  cmake_parse_arguments(M "RECURSE" "DIR" "DEPS" ${ARGN})
  if(M_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  endif()
  vantrell_static_library(${name} "${sources}")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE vantrell_warnings)
endfunction()

# One test executable per *_test.cpp, so a test file only needs its own module to build.
function(vantrell_tests dir)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    get_filename_component(module ${dir} NAME)
    set(target ${module}_${test_name})
    add_executable(${target} ${test_source})
    target_link_libraries(${target} PRIVATE ${T_DEPS} vantrell_test_support nlohmann_json::nlohmann_json GTest::gtest GTest::gmock GTest::gtest_main vantrell_warnings)
    target_compile_definitions(${target} PRIVATE VANTRELL_BINARY="$<TARGET_FILE:vantrell>")
    # Tests that run the program must not run a stale binary.
    add_dependencies(${target} vantrell)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endforeach()
endfunction()

# Generates a C++ source holding the bytes of `input` as vantrell::embedded::<symbol> and
# <symbol>_size; the source's path goes into the variable named by `out_var`.
function(vantrell_embed_file input symbol out_var)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${symbol}")
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()
