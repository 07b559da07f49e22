# ostrel_module(NAME <target> SOURCES ... [PUBLIC_DEPS ...] [DEPS ...] [TEST_DEPS ...])
# One static library per module directory; *_test.cpp files beside the code
# become one test program per module, registered with gtest_discover_tests.
# PUBLIC_DEPS are the modules that the module's public headers include, DEPS
# those that only its sources include, TEST_DEPS those that only its tests
# include; scripts/check_includes.py holds every #include to them.
function(ostrel_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;PUBLIC_DEPS;DEPS;TEST_DEPS;TEST_SOURCES" ${ARGN})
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
