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
expect_failure("index of nothing usable" "WOBBLE.wav: unknown role" "${TOOL}" index "${WORK}/stems")
file(REMOVE_RECURSE "${WORK}")
