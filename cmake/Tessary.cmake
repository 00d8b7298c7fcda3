# Helpers shared by the module and test folders.

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt,
# so a new module or test folder joins the build without touching its parent.
function(tessary_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tessary_test(NAME name SOURCES a.cpp ... LIBS lib ... [LABELS label] [TIMEOUT s]
#              [EMULATOR script])
# One GoogleTest executable, its cases registered with CTest one by one. With EMULATOR, the
# listing and every case run through the script (a network namespace, a display of its own).
# Under Wine too: once the prefix's server runs, a case starts in about a fifth of a second,
# so some two hundred cases take about two and a half minutes at -j2, and each failure and
# skip is named by its case.
# One label only: CMake 3.25's test discovery spreads a list over the other properties.
function(tessary_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;EMULATOR" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_EMULATOR)
    # Before gtest_discover_tests, which reads the property when it is called.
    set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${T_EMULATOR})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(WIN32)
    # The program's manifest too (UTF-8 as the code page): tests run as the program runs.
    target_sources(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/windows/tessary.rc)
    target_link_libraries(${T_NAME} PRIVATE tessary_test_support)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Whole-program tests find the program and the sources through these.
  target_compile_definitions(${T_NAME} PRIVATE TESSARY_BIN_PATH="$<TARGET_FILE:tessary>"
                             TESSARY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
                         ENVIRONMENT "TESSARY_BIN=$<TARGET_FILE:tessary>")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "TESSARY_BIN=$<TARGET_FILE:tessary>")
  endif()
endfunction()
