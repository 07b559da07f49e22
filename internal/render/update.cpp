/*
 * Reports a self-update's outcome as one line of text or as a JSON object whose keys keep the
 * written order. The text line is picked by the first state that holds: updated with a verified
 * signature, updated by checksum only, update available, or already current.
 */
#include "internal/render/update.h"

#include <string>

namespace ostrel::render {

using platform::json::Writer;

errors::Status UpdateStatus(Stream& w, OutputMode mode, const selfupdate::Status& s) {
  if (mode == OutputMode::JSON) {
    // The record keeps its own field order.
    return writeJSON(w, [&](Writer& j) {
      j.BeginObject();
      j.Key("current").String(s.Current);
      j.Key("latest").String(s.Latest);
      j.Key("updateAvailable").Bool(s.Available);
      j.Key("updated").Bool(s.Updated);
      j.Key("signatureVerified").Bool(s.Verified);
      // The "path" key is omitted when the path is empty, as in the current case.
      if (!s.Path.empty()) j.Key("path").String(s.Path);
      j.EndObject();
    });
  }
  // Versions and the path are printed as they are.
  std::string line;
  // Updated is checked before Available, so a status with both set reports the update. Verified
  // only matters once Updated is set.
  if (s.Updated && s.Verified) {
    line = errors::Sprintf("Updated to %s (signature verified): %s\n", s.Latest, s.Path);
  } else if (s.Updated) {
    line = errors::Sprintf("Updated to %s (checksum only): %s\n", s.Latest, s.Path);
  } else if (s.Available) {
    line = errors::Sprintf("Update available: %s -> %s. Run `ostrelctl update`.\n", s.Current, s.Latest);
  } else {
    line = errors::Sprintf("Already on the current release (%s).\n", s.Current);
  }
  // The whole line goes out in a single write, which the tests count.
  errWriter ew(w);
  ew.Write(line);
  return ew.status();
}

}  // namespace ostrel::render
