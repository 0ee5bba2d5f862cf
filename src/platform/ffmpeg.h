// Finding the ffmpeg program and checking that it can do what the program asks of it
// (the volumedetect, highpass and lowpass filters). The answer per path is remembered for
// the life of the process.
#pragma once

#include <optional>
#include <string>

namespace ov {

/// The first executable ffmpeg candidate: $PWK_FFMPEG, then ffmpeg on the search path,
/// /opt/homebrew/bin/ffmpeg, /usr/local/bin/ffmpeg. Absent when none exists.
std::optional<std::string> find_ffmpeg();

/// The path of a candidate that passes its self-test, else absent (and ffmpeg_why() says
/// why). `force` tests again even when this path was tested before.
std::optional<std::string> usable_ffmpeg(bool force = false);

/// The last reason why the fake-320 check is off; empty when it is on.
std::string ffmpeg_why();

/// Records a reason the check is off: standard error, the action log and ffmpeg_why().
void record_ffmpeg_reason(const std::string& reason);

}  // namespace ov
