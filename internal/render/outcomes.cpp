/*
 * Renders the version and the fixed outcomes of pull and push, either as a single-object JSON
 * document through writeJSON or as one text line. In JSON mode every function returns writeJSON's
 * status. In text mode only Version returns the write's status, and the others report success
 * whatever the write did.
 */
#include "internal/render/outcomes.h"

#include <string>

namespace ostrel::render {

using platform::json::Writer;

errors::Status Version(Stream& w, OutputMode mode, std::string_view version) {
  if (mode == OutputMode::JSON) {
    return writeJSON(w, [&](Writer& j) { j.BeginObject().Key("version").String(version).EndObject(); });
  }
  std::string line(version);
  line += '\n';
  return w.Write(line);
}

errors::Status Pulled(Stream& w, OutputMode mode) {
  if (mode == OutputMode::JSON) {
    return writeJSON(w, [](Writer& j) { j.BeginObject().Key("pulled").Bool(true).EndObject(); });
  }
  (void)w.Write("Pulled the account's current state to local files.\n");
  return {};
}

errors::Status PullCanceled(Stream& w, OutputMode mode) {
  if (mode == OutputMode::JSON) {
    return writeJSON(w, [](Writer& j) {
      j.BeginObject().Key("canceled").Bool(true).Key("pulled").Bool(false).EndObject();
    });
  }
  (void)w.Write("Pull canceled; local files were not changed.\n");
  return {};
}

errors::Status Canceled(Stream& w, OutputMode mode) {
  if (mode == OutputMode::JSON) {
    return writeJSON(w, [](Writer& j) {
      j.BeginObject().Key("applied").Bool(false).Key("canceled").Bool(true).EndObject();
    });
  }
  (void)w.Write("Push canceled; nothing was applied.\n");
  return {};
}

}  // namespace ostrel::render
