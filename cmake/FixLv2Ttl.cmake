# Corrects the LV2 bundle's Turtle files after the framework's helper has written
# them, so that they validate against the LV2 vocabularies (lv2_validate):
#  - switch parameters are patch parameters, not ports: no lv2:portProperty on them;
#  - ui:noUserResize is a feature, not extension data; opts:interface is extension
#    data, not a feature;
#  - the preset's program property is declared, with a label;
#  - the maintainer has no e-mail address to give (the helper writes an empty one);
#  - the plug-in is a doap:Project, as its doap properties say.
# Usage: cmake -DBUNDLE=<folder of the .lv2 bundle> -P FixLv2Ttl.cmake
# Running it twice changes nothing more.

if(NOT BUNDLE OR NOT EXISTS "${BUNDLE}/dsp.ttl")
  message(FATAL_ERROR "FixLv2Ttl: no bundle at '${BUNDLE}'")
endif()

file(READ "${BUNDLE}/dsp.ttl" dsp)
string(REPLACE "lv2:portProperty lv2:enumeration , lv2:toggled ;\n\t" "" dsp "${dsp}")
string(REPLACE "\t\tfoaf:mbox <> ;\n" "" dsp "${dsp}")
string(REPLACE "\ta lv2:InstrumentPlugin ;\n" "\ta lv2:InstrumentPlugin , doap:Project ;\n" dsp "${dsp}")
if(NOT dsp MATCHES "plug:Program")
  string(APPEND dsp "\nplug:Program\n\ta rdf:Property ;\n\trdfs:label \"Program\" ;\n\trdfs:comment \"The program a preset selects.\" .\n")
endif()
file(WRITE "${BUNDLE}/dsp.ttl" "${dsp}")

file(READ "${BUNDLE}/ui.ttl" ui)
string(REPLACE "\t\tui:noUserResize ,\n" "" ui "${ui}")
string(REPLACE "lv2:optionalFeature\n\t\tui:resize ,\n\t\topts:interface ,\n\t\topts:options ;"
               "lv2:optionalFeature\n\t\tui:resize ,\n\t\tui:noUserResize ,\n\t\topts:options ;" ui "${ui}")
file(WRITE "${BUNDLE}/ui.ttl" "${ui}")
