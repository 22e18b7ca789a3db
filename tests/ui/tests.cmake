# Script-driven editor tests: the Standalone app runs under a virtual X
# display (xvfb-run), so they work on a headless machine.
# Only in trees that build the app (the sanitizer trees leave it out).
if(TARGET Kavrin_Standalone AND KAVRIN_PLUGIN_FORMATS)
  find_program(KAVRIN_XVFB_RUN xvfb-run)
  if(KAVRIN_XVFB_RUN)
    add_test(NAME ui.standalone_switches
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/standalone-switches.sh
                     "$<TARGET_FILE:Kavrin_Standalone>" "${CMAKE_BINARY_DIR}/ui-script-tests")
    set_tests_properties(ui.standalone_switches PROPERTIES LABELS ui TIMEOUT 120)
  endif()
endif()
