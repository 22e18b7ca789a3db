# Host tests: the built plug-in bundles in real hosts (jalv/JACK for LV2,
# headless Ardour 7 for VST3). They need the plug-in formats; sanitizer trees
# build without them. A missing host makes the test fail, not skip:
# scripts/setup.sh installs the hosts.
if(KAVRIN_PLUGIN_FORMATS)
  set(_hosts_dir "${CMAKE_CURRENT_LIST_DIR}")
  add_test(NAME hosts.lv2_jalv
           COMMAND bash "${_hosts_dir}/lv2_jalv.sh" "${CMAKE_BINARY_DIR}")
  # Debian's Ardour 7.3 tools abort now and then with heap corruption, also on
  # sessions without this plug-in: a failed run is repeated once, and both
  # runs' logs stay in the test output.
  add_test(NAME hosts.vst3_ardour
           COMMAND bash -c "bash \"$1\" \"$2\" || { echo '--- repeating the Ardour run once'; bash \"$1\" \"$2\"; }"
                   kavrin-host "${_hosts_dir}/vst3_ardour.sh" "${CMAKE_BINARY_DIR}")
  add_test(NAME hosts.lv2_ardour
           COMMAND bash "${_hosts_dir}/lv2_ardour.sh" "${CMAKE_BINARY_DIR}")
  add_test(NAME hosts.lv2_validate
           COMMAND bash "${_hosts_dir}/lv2_validate.sh" "${CMAKE_BINARY_DIR}")
  add_test(NAME hosts.midi_ardour
           COMMAND bash "${_hosts_dir}/midi_ardour.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(hosts.lv2_jalv hosts.vst3_ardour hosts.lv2_validate hosts.lv2_ardour hosts.midi_ardour PROPERTIES
    LABELS hosts TIMEOUT 600)
endif()
