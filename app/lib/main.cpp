// The program's entry point: configures the shell, builds the application
// context on a thread of its own and hands control to the event loop.

#include "app/lib/files.h"
#include "app/lib/setup.h"
#include "app/manifest/manifest.h"
#include "core/src/pipeline/convert/convert_file.h"
#include "pixmill_ui_assets.h"
#include "shell/instance.h"

#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <optional>

#ifdef PIXMILL_ALLOW_AUTOMATION
#include <fstream>
#endif

namespace pixmill {

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextThread {
    const shell::EmbeddedAssets* assets = nullptr;
    std::optional<Result<shell::AppContext, std::string>> context;
    bool faulted = false;
};

void* build_context(void* data) {
    auto* job = static_cast<ContextThread*>(data);
    try {
        job->context.emplace(manifest::build_app_context(*job->assets));
    } catch (...) {
        job->faulted = true;
    }
    return nullptr;
}

// The manifest is built on a thread with an 8 MiB stack while this thread
// waits for it.
shell::AppContext make_context() {
    static const shell::EmbeddedAssets assets = ui_assets();
    ContextThread job;
    job.assets = &assets;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (error != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(error));
    pthread_setname_np(thread, "pixmill-context");
    pthread_join(thread, nullptr);
    if (job.faulted || !job.context || !*job.context)
        fatal("the generated application context failed during its creation" +
              (job.context && !*job.context ? ": " + job.context->error() : std::string()));
    shell::AppContext context = std::move(**job.context);
    auto icon = manifest::window_icon_rgba();
    context.icon.width = 32;
    context.icon.height = 32;
    context.icon.rgba.assign(icon.begin(), icon.end());
    context.toolkit_language = "ja";  // the window speaks the page's language
    context.edit_menu = {"切り取り", "コピー", "貼り付け", "削除", "すべて選択"};
    context.page_failed_text =
        "画面を表示できませんでした。\n\n画面を表示するプロセスが、読み込みのたびに終了しています。"
        "変換中のファイルは、このまま処理を続けます。ウィンドウを閉じると Pixmill を終了します。";
#ifdef PIXMILL_ALLOW_AUTOMATION
    context.allow_automation = true;
#endif
    return context;
}

#ifdef PIXMILL_ALLOW_AUTOMATION
// Window tests point the updater at their own server: PIXMILL_AUTOMATION_UPDATER
// names a JSON file with `endpoints`, `pubkey`, `caBundle` and `installDir`.
std::optional<UpdaterFactory> automation_updater_factory() {
    const char* file = std::getenv("PIXMILL_AUTOMATION_UPDATER");
    if (!file) return std::nullopt;
    nlohmann::json test;
    try {
        test = nlohmann::json::parse(std::ifstream(file));
    } catch (const nlohmann::json::exception& e) {
        fatal(std::string("PIXMILL_AUTOMATION_UPDATER: ") + e.what());
    }
    return [test]() -> Result<Updater, UpdaterError> {
        auto options = updater_options_from_config(test);
        if (!options) return unexpected(std::move(options).error());
        options->ca_bundle = test.value("caBundle", "");
        options->install_dir = test.value("installDir", "");
        options->executable = options->install_dir / "pixmill";
        return Updater::create(std::move(options).value());
    };
}
#endif

// One window per data folder: a later start on the same folder brings the
// first one's window to the front and ends, so that two programs never save
// over each other's settings.
std::unique_ptr<shell::Instance> claim_data_folder() {
    const std::filesystem::path data_dir = resolve_data_dir(current_data_dir_sources());
    const char* startup = std::getenv("DESKTOP_STARTUP_ID");
    auto instance = shell::claim_instance(instance_key(data_dir), startup ? startup : "");
    if (!instance->primary()) std::exit(0);
    return instance;
}

[[noreturn]] void run() {
    static std::unique_ptr<shell::Instance> instance = claim_data_folder();
    // Everything the hooks need of the App reaches them through the host,
    // which is attached once the App exists.
    static ShellHost host;
#ifdef PIXMILL_ALLOW_AUTOMATION
    if (auto factory = automation_updater_factory()) host.set_updater_factory(std::move(*factory));
#endif
    shell::Builder builder;
    builder.plugin(shell::dialog_plugin())
        .plugin(shell::opener_plugin())
        .plugin(shell::updater_plugin())
        .setup([](shell::App& app) { return setup_app(app, convert_file); })
        .on_window_event([](shell::Window& window, const shell::WindowEvent& event) {
            if (shell::App* app = host.app()) on_main_window_event(*app, window, event);
        })
        .invoke_handler([](shell::Invocation& call) { return dispatch_command(host, call); });
    auto app = builder.build(make_context());
    if (!app) fatal("Pixmill を起動できませんでした: " + app.error());
    host.attach(app->get());
    instance->serve([app = app->get()](const std::string& startup_id) {
        if (shell::Window* main = main_window(*app)) (void)main->present(startup_id);
    });
    int code = (*app)->run_loop();
    // The settings and the layout are saved by now; an encode that runs on
    // would only keep the process alive, as nothing more is written.
    const bool ended = end_jobs(**app, std::chrono::milliseconds(1500));
    std::fflush(nullptr);
    if (!ended) std::_Exit(code);
    std::exit(code);
}

}  // namespace

}  // namespace pixmill

int main() { pixmill::run(); }
