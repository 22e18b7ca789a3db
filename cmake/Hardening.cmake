# Hardened binaries, as the distribution builds its own: stack protector,
# fortified C library calls, full RELRO with immediate binding. For every
# target below (the JUCE modules, the engine, the plug-in modules, the
# Standalone app, the tools, tests and benchmarks) in every build type.
# Fortification needs the optimiser to see buffer sizes, so a Debug tree (-O0)
# goes without it; the sanitizer and fuzzer trees instrument those calls
# themselves and go without it too.
add_compile_options(-fstack-protector-strong)
if(KAVRIN_SANITIZE STREQUAL "" AND NOT KAVRIN_FUZZ)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options("LINKER:-z,relro" "LINKER:-z,now")
