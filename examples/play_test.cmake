# Runs tazu_example_play on the virtual sound device and checks what the device recorded: the
# file's samples as they are, then the example's own tone, then speech. The library writes whole
# buffers of 1024 frames, so a clip may end in up to 1023 frames of padding.
#
# -D: EXAMPLE, EMULATOR (empty unless cross-compiled), WAV, ALSA_CONFIG, DEVICE_DIR.

# clip_field(OUT N KEY): the value of KEY in the report of clip N.
function(clip_field out n key)
    file(STRINGS "${DEVICE_DIR}/clip-000${n}.txt" line REGEX "^${key}=")
    string(REGEX REPLACE "^${key}=" "" value "${line}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# wav_data(OUT PATH): the sample bytes of a WAV file with a canonical 44-byte header, in hex.
function(wav_data out path)
    file(READ "${path}" hex OFFSET 44 HEX)
    set(${out} "${hex}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${DEVICE_DIR}")
set(ENV{ALSA_CONFIG_PATH} "${ALSA_CONFIG}")
set(ENV{TAZU_VIRTUAL_DIR} "${DEVICE_DIR}")
execute_process(COMMAND ${EMULATOR} "${EXAMPLE}" "${WAV}" tazu_virtual
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tazu_example_play exited with ${rc}:\n${out}${err}")
endif()

file(GLOB reports "${DEVICE_DIR}/clip-*.txt")
list(LENGTH reports count)
if(NOT count EQUAL 3)
    message(FATAL_ERROR "expected 3 recorded clips, found ${count}: ${reports}")
endif()

wav_data(sent "${WAV}")
wav_data(played "${DEVICE_DIR}/clip-0001.wav")
string(LENGTH "${sent}" sent_length)
string(SUBSTRING "${played}" 0 ${sent_length} played_head)
if(sent_length EQUAL 0 OR NOT sent STREQUAL played_head)
    message(FATAL_ERROR "clip 1 does not begin with the samples of ${WAV}")
endif()
# The tone: 0.2 s at 16 kHz.
clip_field(rate 2 rate)
clip_field(frames 2 frames)
if(NOT rate EQUAL 16000 OR frames LESS 3200 OR frames GREATER 4223)
    message(FATAL_ERROR "clip 2 is ${frames} frames at ${rate} Hz, not the 3200 at 16000 built")
endif()
# Speech: the text-to-speech driver's 22050 Hz, and at least a quarter of a second of it.
clip_field(rate 3 rate)
clip_field(frames 3 frames)
if(NOT rate EQUAL 22050 OR frames LESS 5512)
    message(FATAL_ERROR "clip 3 is ${frames} frames at ${rate} Hz, not speech")
endif()
file(REMOVE_RECURSE "${DEVICE_DIR}")
