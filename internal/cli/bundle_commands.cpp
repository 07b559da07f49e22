/*
 * Runs the schema and skill commands once their flags are checked. schemaAction reads the schema
 * through the service and renders it on standard output, adding a note on standard error only in
 * text mode. skillAction resolves the target directory, installs through a SkillInstaller and
 * renders the outcome. The five-argument overload binds skill::Install, so callers such as tests
 * can pass an installer of their own.
 */
#include "internal/cli/bundle_commands.h"

#include "internal/config/config.h"
#include "internal/render/bundles.h"

namespace ostrel::cli {

errors::Status schemaAction(Command& cmd, const schema::Service& svc, config::OutputMode outputMode,
                            const std::string& format) {
  // A read failure returns here, before either stream is written.
  OSTREL_TRY_ASSIGN(const auto s, svc.Read(cmd.Context(), format));
  OSTREL_TRY(render::Schema(cmd.Out(), outputMode, s));
  if (outputMode == config::OutputMode::JSON) return {};
  // The note is written only after the schema was written successfully, and its write status is
  // the command's result.
  return render::SchemaNote(cmd.Err());
}

errors::Status skillAction(Command& cmd, skill::Source& source, config::OutputMode outputMode, std::string_view rawDir,
                           bool force) {
  SkillInstaller install = [](const platform::context::Context& ctx, const std::string& dir, skill::Source& src,
                              bool f) { return skill::Install(ctx, dir, src, f); };
  return skillAction(cmd, source, outputMode, rawDir, force, install);
}

errors::Status skillAction(Command& cmd, skill::Source& source, config::OutputMode outputMode, std::string_view rawDir,
                           bool force, const SkillInstaller& install) {
  // Resolution order is flag, then OSTREL_DIR, then "."; an empty OSTREL_DIR counts as unset.
  const std::string dir = config::ResolveDir(rawDir);
  // An install error is returned unchanged, with nothing printed.
  OSTREL_TRY_ASSIGN(const auto r, install(cmd.Context(), dir, source, force));
  // A failed .gitignore update only warns; success then depends on rendering the result alone.
  if (r.IgnoreErr) render::SkillIgnoreWarning(cmd.Err(), r.IgnoreErr);
  return render::SkillInstalled(cmd.Out(), outputMode, r);
}

}  // namespace ostrel::cli
