#include "app/shell.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/jobs.hpp"
#include "app/theme.hpp"

namespace vantrell {

namespace {

using Clock = std::chrono::steady_clock;

// ImGui settles a changed layout over two frames, so every wake-up draws two.
constexpr int kFramesPerWake = 2;

// GLFW reports failures through a callback; the last text is what a failed start returns.
std::mutex g_error_mutex;
std::string g_last_error;

extern "C" void remember_glfw_error(int, const char* description) {
    std::lock_guard lock(g_error_mutex);
    g_last_error = description ? description : "unknown window system error";
}

std::string last_glfw_error(std::string_view fallback) {
    std::lock_guard lock(g_error_mutex);
    return g_last_error.empty() ? std::string(fallback) : g_last_error;
}

// The toolkit's own text stands alone ("X11: The DISPLAY environment variable is missing"): it
// already says what failed, and the context "Cannot start the desktop window" belongs to this
// build's own failure, a desktop program missing beside the command line.
Error window_error(std::string_view fallback) { return Error(last_glfw_error(fallback)); }

class GlfwWindowContext final : public WindowContext {
public:
    void request_repaint() override {
        wake_.store(true);
        // glfwPostEmptyEvent may be called from any thread while GLFW is initialised; the shell
        // waits for every job before it shuts GLFW down.
        if (open_.load()) glfwPostEmptyEvent();
    }

    void request_repaint_after(int milliseconds) override {
        const Clock::time_point at = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
        if (!deadline_ || at < *deadline_) deadline_ = at;
    }

    std::vector<std::optional<std::filesystem::path>> dropped_files() const override { return frame_drops_; }

    // Shell side, UI thread only.
    void add_drops(int count, const char** paths) {
        for (int i = 0; i < count; ++i) {
            if (paths[i] && *paths[i]) {
                pending_drops_.emplace_back(std::filesystem::path(paths[i]));
            } else {
                pending_drops_.emplace_back(std::nullopt);
            }
        }
    }
    void begin_frame() {
        frame_drops_ = std::move(pending_drops_);
        pending_drops_.clear();
        deadline_.reset();
    }
    // Files dropped in a frame belong to that frame only.
    void end_frame() { frame_drops_.clear(); }
    [[nodiscard]] bool take_wake() { return wake_.exchange(false); }
    // Seconds until a requested repaint, or nothing when none is pending.
    [[nodiscard]] std::optional<double> seconds_to_deadline() const {
        if (!deadline_) return std::nullopt;
        return std::max(std::chrono::duration<double>(*deadline_ - Clock::now()).count(), 0.0);
    }
    void close() { open_.store(false); }

private:
    std::atomic<bool> open_{true};
    std::atomic<bool> wake_{false};
    std::optional<Clock::time_point> deadline_;
    std::vector<std::optional<std::filesystem::path>> pending_drops_;
    std::vector<std::optional<std::filesystem::path>> frame_drops_;
};

extern "C" void on_drop(GLFWwindow* window, int count, const char** paths) {
    static_cast<GlfwWindowContext*>(glfwGetWindowUserPointer(window))->add_drops(count, paths);
}

}  // namespace

// Owns GLFW, the window and ImGui for the window's life, and takes them down in order.
struct DesktopWindow::Parts {
    ~Parts() {
        if (imgui_gl_) ImGui_ImplOpenGL3_Shutdown();
        if (imgui_glfw_) ImGui_ImplGlfw_Shutdown();
        if (imgui_) ImGui::DestroyContext();
        if (window_) glfwDestroyWindow(window_);
        if (glfw_) glfwTerminate();
    }

    Status open(std::string_view app_name, const WindowOptions& options) {
        GlfwWindowContext& context = *this->context;
        glfwSetErrorCallback(remember_glfw_error);
        if (glfwInit() != GLFW_TRUE) return std::unexpected(window_error("The window system did not start."));
        glfw_ = true;
        const std::string name(app_name);
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        glfwWindowHintString(GLFW_X11_CLASS_NAME, name.c_str());
        glfwWindowHintString(GLFW_X11_INSTANCE_NAME, name.c_str());
        window_ = glfwCreateWindow(static_cast<int>(options.width), static_cast<int>(options.height),
                                   options.title.c_str(), nullptr, nullptr);
        if (!window_) return std::unexpected(window_error("The window could not be created."));
        float scale_x = 1.0f, scale_y = 1.0f;
        glfwGetWindowContentScale(window_, &scale_x, &scale_y);
        scale_ = scale_x > 0.0f ? scale_x : 1.0f;
        glfwSetWindowSizeLimits(window_, static_cast<int>(options.min_width * scale_),
                                static_cast<int>(options.min_height * scale_), GLFW_DONT_CARE, GLFW_DONT_CARE);
        if (options.icon) {
            GLFWimage image{options.icon->width, options.icon->height,
                            const_cast<unsigned char*>(options.icon->rgba.data())};
            glfwSetWindowIcon(window_, 1, &image);
        }
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(1);

        // Our callbacks go in before ImGui's backend, which chains to them.
        glfwSetWindowUserPointer(window_, &context);
        glfwSetDropCallback(window_, on_drop);

        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        imgui_ = true;
        // The window only redraws on events, so a blinking cursor could freeze half-way.
        ImGui::GetIO().ConfigInputTextCursorBlink = false;
        if (!ImGui_ImplGlfw_InitForOpenGL(window_, true)) {
            return fail("The window backend did not start.");
        }
        imgui_glfw_ = true;
        if (!ImGui_ImplOpenGL3_Init(nullptr)) {
            return fail("OpenGL 3 is not available.");
        }
        imgui_gl_ = true;
        return {};
    }

    std::shared_ptr<GlfwWindowContext> context = std::make_shared<GlfwWindowContext>();
    bool glfw_ = false;
    GLFWwindow* window_ = nullptr;
    bool imgui_ = false;
    bool imgui_glfw_ = false;
    bool imgui_gl_ = false;
    float scale_ = 1.0f;
};

namespace {

void draw_frame(GLFWwindow* window, App& app, GlfwWindowContext& context,
                const std::shared_ptr<WindowContext>& shared) {
    context.begin_frame();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app.logic(context);
    app.ui(shared);
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 clear = theme::colour(theme::kPanelFill);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    context.end_frame();
}

}  // namespace

std::unique_ptr<App> create_app(const CreationContext& creation) {
    theme::install(creation.content_scale);
    return std::make_unique<App>(load_logo_texture());
}

void stop_jobs_for_close(App& app) {
    if (app.busy()) app.progress->request_cancel();
    wait_for_running_jobs();
}

void drop_app(std::unique_ptr<App> app) {
    if (!app) return;
    free_logo_texture(app->logo);
    app->logo = 0;
    app.reset();
}

DesktopWindow::DesktopWindow(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
DesktopWindow::~DesktopWindow() = default;

Result<std::unique_ptr<DesktopWindow>> DesktopWindow::open(std::string_view app_name, const WindowOptions& options) {
    auto parts = std::make_unique<Parts>();
    VT_CHECK(parts->open(app_name, options));
    return std::unique_ptr<DesktopWindow>(new DesktopWindow(std::move(parts)));
}

CreationContext DesktopWindow::creation_context() { return CreationContext{*parts_->context, parts_->scale_}; }

void DesktopWindow::draw_frame(App& app) {
    vantrell::draw_frame(parts_->window_, app, *parts_->context, parts_->context);
}

void DesktopWindow::run(App& app) {
    GLFWwindow* window = parts_->window_;
    GlfwWindowContext* context = parts_->context.get();
    int frames_left = kFramesPerWake;
    while (!glfwWindowShouldClose(window)) {
        if (frames_left > 0) {
            glfwPollEvents();
        } else {
            if (const auto wait = context->seconds_to_deadline()) {
                glfwWaitEventsTimeout(*wait);
            } else {
                glfwWaitEvents();
            }
            frames_left = kFramesPerWake;
        }
        if (glfwWindowShouldClose(window)) break;
        draw_frame(app);
        --frames_left;
        if (context->take_wake()) frames_left = std::max(frames_left, 1);
    }
    glfwHideWindow(window);
    context->close();
}

Status run_window_loop(std::string_view app_name, const WindowOptions& options, AppFactory factory) {
    VT_TRY(std::unique_ptr<DesktopWindow> window, DesktopWindow::open(app_name, options));
    std::unique_ptr<App> app = factory(window->creation_context());
    window->run(*app);
    // The window goes away at once; the process ends only after every job has ended, so no
    // conversion is cut off with its temporary archive on disk and no save stops half-way.
    stop_jobs_for_close(*app);
    drop_app(std::move(app));
    return {};
}

}  // namespace vantrell
