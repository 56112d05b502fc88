// `library install`: the export into a private temporary file, staged on a
// desktop and installed into KiCad through the desktop bridge.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "commands/library/library.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/temporary.hpp"
#include "core/text.hpp"
#include "output/output.hpp"

namespace vorl_duvu::commands::library {

namespace read = core::json::read;

namespace {

// Removes the local bundle however the install ends: once staged it is the
// bridge's copy that matters, and before that nothing should outlive the
// command in a shared temporary folder. Only the very file the export
// wrote goes (see `remove_proved`): whoever may write into the temporary
// folder may have put something of the user's at its name since.
class RemoveOnExit {
public:
    explicit RemoveOnExit(const std::filesystem::path& path)
        : folder_(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          name_(path.filename().string()) {}
    ~RemoveOnExit() {
        if (written_ && folder_.valid()) core::fs::remove_proved(folder_.get(), name_.c_str(), *written_);
    }
    void written(core::fs::FileId file) { written_ = file; }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    core::fs::Fd folder_;
    std::string name_;
    std::optional<core::fs::FileId> written_;
};

std::uint64_t count_of(const Json& report, std::string_view key) { return read::count(&report, key).value_or(0); }

}  // namespace

void install(const client::DuvuClient& client, const Install& verb) {
    auto lib = resolve_lib(client, verb.reference);

    // One sanitised component names both the local file and the staging name,
    // so an id from the registry can put neither anywhere else.
    const std::string file_name = "zuvu-zuzi-" + id_component(lib.id) + ".zip";
    const std::filesystem::path local = core::fs::temp_dir() / file_name;
    const std::string local_text = core::text::lossy_utf8(local.string());
    // The export writes to the text form; that is the file to remove.
    RemoveOnExit cleanup(local_text);

    const ExportedBundle bundle = export_or_fail(client, lib.id, verb.format,
                                                 {local_text, static_cast<unsigned>(S_IRUSR | S_IWUSR)}, lib.hints);
    cleanup.written(bundle.written);
    const std::string library_name = verb.library_name ? *verb.library_name : bundle.lib_name;
    const std::string target = verb.target ? *verb.target : single_bridge_target();

    Json send_args = Json::object();
    send_args["filePaths"] = Json::array({local_text});
    send_args["dest"] = "%TEMP%/" + file_name;
    const Json sent = bridge_call(target, "send_files", send_args);
    const Json* paths = read::array(&sent, "destinationPaths");
    if (!paths || paths->empty() || !(*paths)[0].is_string())
        throw Error(
            fmt::format("send_files reported no destinationPaths; bridge response: {}", core::json::to_compact(sent)));
    const std::string staged = (*paths)[0].get<std::string>();

    Json install_args = Json::object();
    install_args["zipPath"] = staged;
    install_args["libraryName"] = library_name;
    install_args["capture"] = !verb.no_capture;
    const Json reply = bridge_call(target, "kicad_install_library_bundle", install_args);
    const Json* data = read::member(reply, "data");
    const Json report = data ? *data : reply;

    lib.hints.push_back(hints::Hint::info(
        "LIB_INSTALLED",
        fmt::format("'{}' installed into desktop KiCad on {}: {} symbol(s), {} footprint(s), {} 3D model(s); both lib "
                    "tables registered",
                    library_name, target, count_of(report, "symbols"), count_of(report, "footprints"),
                    count_of(report, "modelsInstalled"))));
    if (is_true(read::member(report, "restartNeeded")) || is_true(read::member(report, "kicadRunning")))
        lib.hints.push_back(hints::Hint::warn("KICAD_RESTART_NEEDED",
                                              "KiCad was running and reads lib tables at startup only: restart it "
                                              "yourself to see the library (the bridge never closes a running KiCad)"));

    Json printed = Json::object();
    printed["installed"] = report;
    printed["target"] = target;
    const Json* export_report = read::member(bundle.report, "report");
    printed["report"] = export_report ? *export_report : Json(nullptr);
    printed["capture_proof"] = is_true(read::member(reply, "openedInBackground"));
    output::emit(std::move(printed), std::move(lib.hints));
}

}  // namespace vorl_duvu::commands::library
