# Run by CTest in script mode with TOOL (the kavrin-stems executable) and WORK (a scratch folder).

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(expect_failure what pattern)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${what}: expected a non-zero exit status")
  endif()
  if(NOT err MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: standard error does not match '${pattern}':\n${err}")
  endif()
endfunction()

# A file where the destination folder should be: nothing can be created below it.
file(WRITE "${WORK}/blocker" "")
expect_failure("demo into an unwritable place" "kavrin-stems: cannot create the library folder" "${TOOL}" demo "${WORK}/blocker")
if(EXISTS "${WORK}/blocker/Brenwick/Kavrin/manifest.json")
  message(FATAL_ERROR "a manifest was left behind")
endif()

expect_failure("no verb" "usage:" "${TOOL}")
expect_failure("unknown verb" "usage:" "${TOOL}" frobnicate)
expect_failure("index without a folder" "usage:" "${TOOL}" index)
expect_failure("index of a missing folder" "kavrin-stems: not a folder" "${TOOL}" index "${WORK}/missing")
expect_failure("truth without arguments" "usage:" "${TOOL}" truth --group 1)
expect_failure("truth with a bad tempo" "tempo must lie" "${TOOL}" truth --manifest "${WORK}/m.json" --group 1 --bpm 0 --rate 48000 --out "${WORK}/t.wav")
expect_failure("truth without a manifest" "manifest not found" "${TOOL}" truth --manifest "${WORK}/m.json" --group 1 --bpm 120 --rate 48000 --out "${WORK}/t.wav")

# Index reports skipped entries on standard error and still writes the manifest.
file(MAKE_DIRECTORY "${WORK}/stems/trap/P/Loop 90bpm")
file(WRITE "${WORK}/stems/trap/P/Loop 90bpm/WOBBLE.wav" "x")
expect_failure("index of nothing usable" "WOBBLE.wav: cannot read the audio" "${TOOL}" index "${WORK}/stems")
expect_failure("index with an unknown option" "usage:" "${TOOL}" index "${WORK}/stems" --frobnicate)
expect_failure("index with a bad bar count" "--assume-bars must be 1, 2, 4 or 8" "${TOOL}" index "${WORK}/stems" --assume-bars 3)

# The messy pack: --dry-run prints what it understood and writes nothing; then the manifest.
execute_process(COMMAND "${TOOL}" messy "${WORK}/messy" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "messy: exit status ${rc}")
endif()
execute_process(COMMAND "${TOOL}" index "${WORK}/messy" --dry-run RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "trap / Dusty Tapes Vol 1 / Night Ride   133 BPM \\(name\\), feel 4"
   OR NOT out MATCHES "Night Ride.mid: MIDI file" OR EXISTS "${WORK}/messy/manifest.json")
  message(FATAL_ERROR "dry run: exit status ${rc}, output:\n${out}")
endif()
execute_process(COMMAND "${TOOL}" index "${WORK}/messy" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK}/messy/manifest.json" OR NOT err MATCHES "Kickstart Loop.wav: role unknown")
  message(FATAL_ERROR "index: exit status ${rc}, output:\n${out}\n${err}")
endif()

# Packs where they live: add, list, remove, each on the manifest given.
set(M "${WORK}/user/manifest.json")
file(REMOVE "${WORK}/messy/manifest.json")
execute_process(COMMAND "${TOOL}" add "${WORK}/messy" --manifest "${M}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "added messy: 9 loops, 31 groups, 8 files skipped" OR NOT err MATCHES "MIDI file; skipped")
  message(FATAL_ERROR "add: exit status ${rc}, output:\n${out}\n${err}")
endif()
execute_process(COMMAND "${TOOL}" list --manifest "${M}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "pack [^\n]*/messy\n    9 sets, 31 groups, 31 files of 39, 8 skipped")
  message(FATAL_ERROR "list: exit status ${rc}, output:\n${out}")
endif()
expect_failure("add of a missing folder" "no such folder: .*; the library is unchanged" "${TOOL}" add "${WORK}/missing" --manifest "${M}")
expect_failure("remove of what is no pack" "not a pack of the library" "${TOOL}" remove "${WORK}/stems" --manifest "${M}")
expect_failure("add without a folder" "usage:" "${TOOL}" add --manifest "${M}")
execute_process(COMMAND "${TOOL}" remove "${WORK}/messy" --manifest "${M}" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "removed .*messy: 31 groups")
  message(FATAL_ERROR "remove: exit status ${rc}, output:\n${out}")
endif()

file(REMOVE_RECURSE "${WORK}")
