#pragma once
// Standard output and standard error, each text written with as few writes as the
// system allows so that concurrent writers do not interleave within a text.

#include <string_view>

namespace client_robot::platform {

// Opens each of standard input, output and error that is closed on the null device, so
// that no file or socket opened later takes its number and receives what is written for
// a person. Call first thing in main. False when the null device could not be opened.
bool OpenMissingStandardStreams();

// Sets standard output and standard error up before anything is written: on Windows,
// binary mode (no line-end translation, so the bytes equal Linux's) and, on a console
// that supports it, virtual terminal processing so the trace's colour codes show as
// colour. Nothing to do on POSIX.
void PrepareStandardStreams();

// Both return false when the text could not be written whole; callers ignore it.
bool WriteStdout(std::string_view text);
bool WriteStderr(std::string_view text);

}  // namespace client_robot::platform
