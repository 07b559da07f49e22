// The form of a run's output, chosen once from --output and OSTREL_OUTPUT.
#pragma once

namespace ostrel::config {

// Text lines, or one JSON document. The flag's text is parsed where it is
// read; everything past that point holds this value.
enum class OutputMode { Text, JSON };

}  // namespace ostrel::config
