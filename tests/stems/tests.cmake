# The kavrin-stems command line: errors go to standard error with a non-zero
# exit status, and a failed install leaves no manifest behind.
add_test(NAME stems.cli_errors
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:kavrin-stems> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/stems-cli
          -P ${CMAKE_CURRENT_LIST_DIR}/cli.cmake)
set_tests_properties(stems.cli_errors PROPERTIES LABELS stems TIMEOUT 120)
