# ostrel_module(NAME <target> SOURCES ... [PUBLIC_DEPS ...] [DEPS ...] [TEST_DEPS ...]
#               [PRIVATE_HEADERS ...] [USED_BY ...])
# One static library per module directory; *_test.cpp files beside the code
# become one test program per module, registered with gtest_discover_tests.
# PUBLIC_DEPS are the modules that the module's public headers include, DEPS
# those that only its sources and private headers include, TEST_DEPS those
# that only its tests include. PRIVATE_HEADERS are headers beside the sources
# that no other module includes, so what they include is not a public link.
# USED_BY, when given, names the only targets that may link the module.
# scripts/check_includes.py holds every #include to these declarations; the
# build itself needs only the links.
function(ostrel_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;PUBLIC_DEPS;DEPS;TEST_DEPS;TEST_SOURCES;PRIVATE_HEADERS;USED_BY" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  if(OSTRELCTL_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${M_NAME}_test ${tests} ${M_TEST_SOURCES})
      target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${M_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                           DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
