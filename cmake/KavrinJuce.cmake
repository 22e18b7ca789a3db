# One static library holds every JUCE module the project uses, so the modules
# are compiled once per build tree. The engine, the plug-in, the tools and the
# tests all link it (the modules themselves are linked privately, as JUCE
# requires, and their settings are re-exported).
set(KAVRIN_JUCE_MODULES
  juce_core juce_events juce_data_structures juce_audio_basics
  juce_audio_formats juce_audio_processors juce_audio_devices juce_audio_utils
  juce_graphics juce_gui_basics juce_gui_extra)

add_library(kavrin_juce STATIC)
set(_kavrin_juce_links)
set(_kavrin_juce_avail)
foreach(m IN LISTS KAVRIN_JUCE_MODULES)
  list(APPEND _kavrin_juce_links juce::${m})
  list(APPEND _kavrin_juce_avail JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()

target_link_libraries(kavrin_juce
  PRIVATE ${_kavrin_juce_links}
  PUBLIC
    juce::juce_recommended_config_flags
    juce::juce_recommended_warning_flags
    PkgConfig::KAVRIN_CODECS)

target_compile_definitions(kavrin_juce
  PUBLIC
    ${_kavrin_juce_avail}
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_PLUGINHOST_VST3=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>
  INTERFACE
    $<TARGET_PROPERTY:kavrin_juce,COMPILE_DEFINITIONS>)

target_include_directories(kavrin_juce
  INTERFACE $<TARGET_PROPERTY:kavrin_juce,INCLUDE_DIRECTORIES>)

set_target_properties(kavrin_juce PROPERTIES
  POSITION_INDEPENDENT_CODE TRUE
  VISIBILITY_INLINES_HIDDEN TRUE
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden)
