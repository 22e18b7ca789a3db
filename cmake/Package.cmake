# Installation and the Debian packages (cpack -G DEB, driven by scripts/package.sh):
#   brenwick-kavrin               the VST3 bundle in /usr/lib/vst3, the LV2 bundle in
#                                 /usr/lib/lv2, the Standalone app (kavrin) and the
#                                 command-line tools in /usr/bin, manual pages, a
#                                 desktop entry and its icon;
#   brenwick-kavrin-demo-library  the demo stem library in /usr/share/Brenwick/Kavrin,
#                                 synthesised at build time (target kavrin_demo_library),
#                                 where the plug-in finds it for every user.
set(_artefacts "${CMAKE_BINARY_DIR}/Kavrin_artefacts/${CMAKE_BUILD_TYPE}")
set(_res "${CMAKE_SOURCE_DIR}/resources")
set(_gen "${CMAKE_BINARY_DIR}/package-files")

install(DIRECTORY "${_artefacts}/VST3/Brenwick Kavrin.vst3" DESTINATION lib/vst3 COMPONENT main USE_SOURCE_PERMISSIONS)
install(DIRECTORY "${_artefacts}/LV2/Brenwick Kavrin.lv2" DESTINATION lib/lv2 COMPONENT main USE_SOURCE_PERMISSIONS)
install(PROGRAMS "${_artefacts}/Standalone/Brenwick Kavrin" DESTINATION bin RENAME kavrin COMPONENT main)
install(TARGETS kavrin-render kavrin-stems RUNTIME DESTINATION bin COMPONENT main)
# Every program and plug-in module stripped the way Debian does (the bundles and the
# app are installed as files, which cpack's own stripping leaves alone).
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(_elf \"lib/vst3/Brenwick Kavrin.vst3/Contents/x86_64-linux/Brenwick Kavrin.so\"
               \"lib/lv2/Brenwick Kavrin.lv2/libBrenwick Kavrin.so\" \"bin/kavrin\" \"bin/kavrin-render\"
               \"bin/kavrin-stems\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note --strip-unneeded
                            \"\${_root}/\${_elf}\" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"cannot strip \${_elf}\")
    endif()
  endforeach()" COMPONENT main)
install(FILES "${_res}/desktop/brenwick-kavrin.desktop" DESTINATION share/applications COMPONENT main)
install(FILES "${_res}/desktop/brenwick-kavrin.svg" DESTINATION share/icons/hicolor/scalable/apps COMPONENT main)

# Manual pages and changelogs, compressed reproducibly (no name, no time stamp).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_compressed)
foreach(page kavrin kavrin-render kavrin-stems)
  add_custom_command(OUTPUT "${_gen}/${page}.1.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_gen}"
    COMMAND ${GZIP_PROGRAM} -9n -c "${_res}/man/${page}.1" > "${_gen}/${page}.1.gz"
    DEPENDS "${_res}/man/${page}.1" VERBATIM)
  list(APPEND _compressed "${_gen}/${page}.1.gz")
  install(FILES "${_gen}/${page}.1.gz" DESTINATION share/man/man1 COMPONENT main)
endforeach()
foreach(component main demo)
  set(PACKAGE brenwick-kavrin)
  if(component STREQUAL "demo")
    set(PACKAGE brenwick-kavrin-demo-library)
  endif()
  set(VERSION ${PROJECT_VERSION})
  configure_file("${_res}/debian/changelog" "${_gen}/${PACKAGE}/changelog" @ONLY)
  add_custom_command(OUTPUT "${_gen}/${PACKAGE}/changelog.gz"
    COMMAND ${GZIP_PROGRAM} -9n -c "${_gen}/${PACKAGE}/changelog" > "${_gen}/${PACKAGE}/changelog.gz"
    DEPENDS "${_gen}/${PACKAGE}/changelog" VERBATIM)
  list(APPEND _compressed "${_gen}/${PACKAGE}/changelog.gz")
  install(FILES "${_gen}/${PACKAGE}/changelog.gz" "${_res}/debian/copyright"
          DESTINATION share/doc/${PACKAGE} COMPONENT ${component})
endforeach()
add_custom_target(kavrin_package_files ALL DEPENDS ${_compressed})

# The demo library, synthesised once per build tree.
set(_demo "${CMAKE_BINARY_DIR}/demo-library")
add_custom_command(OUTPUT "${_demo}/Brenwick/Kavrin/manifest.json"
  COMMAND $<TARGET_FILE:kavrin-stems> demo "${_demo}"
  DEPENDS kavrin-stems VERBATIM)
add_custom_target(kavrin_demo_library DEPENDS "${_demo}/Brenwick/Kavrin/manifest.json")
install(DIRECTORY "${_demo}/Brenwick" DESTINATION share COMPONENT demo OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenwick-kavrin)
set(CPACK_PACKAGE_VENDOR Brenwick)
set(CPACK_PACKAGE_CONTACT "Brenwick <packages@brenwick.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://brenwick.example")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME brenwick-kavrin)
set(CPACK_DEBIAN_MAIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS brenwick-kavrin-demo-library)
# (cpack indents the lines after the first itself)
set(CPACK_DEBIAN_MAIN_DESCRIPTION "drum-loop instrument (VST3, LV2, standalone)
Brenwick Kavrin generates drum loops for a genre from a library of drum
stems, renders every lane to the host's tempo and sample rate and plays
them locked to the host's bar grid. Lanes can be re-rolled, locked, muted,
soloed and re-gained, and dragged into the host as WAV files.
.
This package holds the VST3 plug-in (/usr/lib/vst3), the LV2 plug-in
(/usr/lib/lv2), the standalone app (kavrin) and the command-line tools
kavrin-render and kavrin-stems.")
set(CPACK_DEBIAN_DEMO_PACKAGE_NAME brenwick-kavrin-demo-library)
set(CPACK_DEBIAN_DEMO_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEMO_PACKAGE_ENHANCES brenwick-kavrin)
set(CPACK_DEBIAN_DEMO_DESCRIPTION "demo drum stem library for Brenwick Kavrin
Synthesised drum stems for the trap, R&B and house genres, with their
manifest, installed in /usr/share/Brenwick/Kavrin where the Brenwick Kavrin
plug-in, its standalone app and kavrin-render find them for every user.")
include(CPack)
