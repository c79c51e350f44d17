// The desktop program under a virtual display (run by CTest inside xvfb-run and dbus-run-session):
// the window and its page, the page bridge, links to the browser, "--minimized", the refused second
// start, the error page and quitting.
// The page is driven through WebKit's remote inspector, so every bridge call is a real call from
// the page's script.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include "common/json_py.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const char* kTitle = "Tarrowvane v3.5.0";

// Output of a fixed command line built from our own values (no peer text in it).
std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// "IsViewable", "IsUnMapped", ... or "" when no window has the title.
std::string map_state(const char* title) {
    std::string info = command_output(std::string("xwininfo -name '") + title + "'");
    std::smatch m;
    if (std::regex_search(info, m, std::regex("Map State: (\\w+)"))) return m[1];
    return "";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A private home, free ports and a log for one run of the program.
struct ProgramRun {
    test::TempDir home;
    int web_port = test::free_port();
    int ingest_port = test::free_port();
    int inspector_port = test::free_port();
    std::string log = home.file("program.log");
    std::string config_dir = home.path() + "/config";
    // What the program handed to the browser opener, one address a line.
    std::string opened = home.file("opened.txt");

    ProgramRun() {
        // A stand-in for xdg-open, first on PATH: no real browser starts, and the test sees the call.
        std::string bin = home.path() + "/bin";
        ::mkdir(bin.c_str(), 0700);
        std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened << "'\n";
        ::chmod((bin + "/xdg-open").c_str(), 0700);
        static const std::string system_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin + ":" + system_path).c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        ::setenv("TARROWVANE_WEB_PORT", std::to_string(web_port).c_str(), 1);
        ::setenv("TARROWVANE_INGEST_PORT", std::to_string(ingest_port).c_str(), 1);
        ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + std::to_string(inspector_port)).c_str(), 1);
    }

    std::unique_ptr<test::Child> start(std::vector<std::string> args = {}, const std::string& log_path = "") {
        std::string bin = std::string(std::getenv("TV_BINARY_DIR")) + "/tarrowvane";
        args.insert(args.begin(), bin);
        return std::make_unique<test::Child>(args, log_path.empty() ? log : log_path);
    }

    std::string page() const { return "http://127.0.0.1:" + std::to_string(web_port) + "/"; }
    std::string lock_file() const { return config_dir + "/Tarrowvane/tarrowvane.lock"; }
    std::string autostart() const { return config_dir + "/autostart/tarrowvane.desktop"; }
};

// A client of WebKit's remote inspector: evaluates script in the window's page.
class Inspector {
public:
    // `page` is the address the window is expected to show.
    Inspector(int port, std::string page) : port_(port), page_(std::move(page)) {}

    // Connects once the page is inspectable; false when it never is.
    bool connect(std::chrono::milliseconds limit) {
        std::string path;
        bool found = wait_until(
            [&] {
                try {
                    std::smatch m;
                    std::string page = http_get("/");
                    if (page.find(">" + page_ + "<") == std::string::npos) return false;
                    if (!std::regex_search(page, m, std::regex("/socket/\\d+/\\d+/WebPage"))) return false;
                    path = m[0];
                    return true;
                } catch (...) {
                    return false;
                }
            },
            limit);
        if (!found) return false;
        ws_ = std::make_unique<beast::websocket::stream<tcp::socket>>(io_);
        asio::connect(ws_->next_layer(), tcp::resolver(io_).resolve("127.0.0.1", std::to_string(port_)));
        timeval tv{10, 0};
        ::setsockopt(ws_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws_->handshake("127.0.0.1:" + std::to_string(port_), path);
        while (target_.empty()) {
            auto msg = read();
            if (msg.value("method", "") == "Target.targetCreated") {
                target_ = msg["params"]["targetInfo"]["targetId"].get<std::string>();
            }
        }
        return true;
    }

    // Evaluates `expression`; with `await_promise`, waits for the promise it gives; with
    // `user_gesture`, as if the user did it (a click then counts as the user's). The result's
    // JSON value, or an object with "error".
    ordered_json evaluate(const std::string& expression, bool await_promise, bool user_gesture = false) {
        auto r = call("Runtime.evaluate", {{"expression", expression},
                                           {"returnByValue", !await_promise},
                                           {"emulateUserGesture", user_gesture}});
        if (!await_promise || !r.contains("result")) return r;
        const auto& value = r["result"]["result"];
        if (!value.contains("objectId")) return r;
        return call("Runtime.awaitPromise", {{"promiseObjectId", value["objectId"]}, {"returnByValue", true}});
    }

private:
    std::string http_get(const std::string& target) {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(2s);
        stream.connect(tcp::resolver(io).resolve("127.0.0.1", std::to_string(port_)));
        beast::http::request<beast::http::empty_body> req{beast::http::verb::get, target, 11};
        req.set(beast::http::field::host, "127.0.0.1");
        beast::http::write(stream, req);
        beast::flat_buffer buf;
        beast::http::response<beast::http::string_body> res;
        beast::http::read(stream, buf, res);
        return res.body();
    }

    ordered_json read() {
        beast::flat_buffer buf;
        ws_->read(buf);
        return ordered_json::parse(beast::buffers_to_string(buf.data()));
    }

    void send(int id, const std::string& method, const ordered_json& params) {
        ordered_json inner = {{"id", id}, {"method", method}, {"params", params}};
        ordered_json outer = {{"id", id},
                              {"method", "Target.sendMessageToTarget"},
                              {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
        ws_->write(asio::buffer(outer.dump()));
    }

    ordered_json call(const std::string& method, const ordered_json& params) {
        int id = next_id_++;
        send(id, method, params);
        for (;;) {
            auto msg = read();
            if (msg.value("method", "") != "Target.dispatchMessageFromTarget") continue;
            auto inner = ordered_json::parse(msg["params"]["message"].get<std::string>());
            if (inner.value("id", -1) == id) return inner;
        }
    }

    int port_;
    std::string page_;
    asio::io_context io_;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws_;
    std::string target_;
    int next_id_ = 1;
};

// The value a page expression gave, or null.
ordered_json value_of(const ordered_json& reply) {
    if (!reply.contains("result") || !reply["result"].contains("result")) return nullptr;
    const auto& r = reply["result"]["result"];
    return r.contains("value") ? r["value"] : ordered_json(nullptr);
}

// A StatusNotifier host on the session bus, so that the program has a tray to hide in.
class FakeTrayHost {
public:
    FakeTrayHost() {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return ready_; });
    }
    ~FakeTrayHost() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owns_name() const { return owned_; }
    std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    static constexpr const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";

    void serve() {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection* conn = address ? g_dbus_connection_new_for_address_sync(
                                              address,
                                              static_cast<GDBusConnectionFlags>(
                                                  G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                              nullptr, nullptr, nullptr)
                                        : nullptr;
        g_free(address);
        if (conn) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeTrayHost::on_call, &FakeTrayHost::on_property, nullptr, {}};
            g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                owned_ = code == 1;
                g_variant_unref(r);
            }
            g_dbus_node_info_unref(node);
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        g_main_loop_run(loop_);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
        auto* host = static_cast<FakeTrayHost*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            std::lock_guard lock(host->mutex_);
            host->items_.push_back(std::string(sender) + " " + service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer) {
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::string> items_;
};


// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool send_close(const char* title) {
    std::smatch m;
    std::string info = command_output(std::string("xwininfo -name '") + title + "'");
    if (!std::regex_search(info, m, std::regex("Window id: (0x[0-9a-f]+)"))) return false;
    Window window = std::stoul(m[1], nullptr, 16);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(display, window, False, NoEventMask, &ev);
    XFlush(display);
    XCloseDisplay(display);
    return sent != 0;
}

// Clicks an entry of a tray icon's menu, as the tray host does (com.canonical.dbusmenu).
bool click_tray_entry(const std::string& item, const std::string& label) {
    auto space = item.find(' ');
    std::string bus_name = item.substr(0, space), path = item.substr(space + 1);
    if (path.empty() || path[0] != '/') return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool clicked = false;
    GVariant* menu = g_dbus_connection_call_sync(
        bus, bus_name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (menu) {
        GVariant* menu_path = nullptr;
        g_variant_get(menu, "(v)", &menu_path);
        std::string menu_object = g_variant_get_string(menu_path, nullptr);
        g_variant_unref(menu_path);
        g_variant_unref(menu);
        const gchar* no_props[] = {nullptr};
        GVariant* layout = g_dbus_connection_call_sync(
            bus, bus_name.c_str(), menu_object.c_str(), "com.canonical.dbusmenu", "GetLayout",
            g_variant_new("(ii^as)", 0, -1, no_props), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (layout) {
            GVariant* root = g_variant_get_child_value(layout, 1);
            GVariant* children = g_variant_get_child_value(root, 2);
            for (gsize i = 0; i < g_variant_n_children(children) && !clicked; ++i) {
                GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
                gint32 id = 0;
                GVariant* props = nullptr;
                g_variant_get_child(child, 0, "i", &id);
                props = g_variant_get_child_value(child, 1);
                const gchar* text = nullptr;
                if (g_variant_lookup(props, "label", "&s", &text) && label == text) {
                    GVariant* r = g_dbus_connection_call_sync(
                        bus, bus_name.c_str(), menu_object.c_str(), "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
                    clicked = r != nullptr;
                    if (r) g_variant_unref(r);
                }
                g_variant_unref(props);
                g_variant_unref(child);
            }
            g_variant_unref(children);
            g_variant_unref(root);
            g_variant_unref(layout);
        }
    }
    g_object_unref(bus);
    return clicked;
}

class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"xwininfo", "import", "compare", "xprop"}) {
            if (!test::have_program(tool)) TV_SKIP_WITHOUT_PEER(std::string(tool) + " is not installed");
        }
        if (!std::getenv("DISPLAY")) TV_SKIP_WITHOUT_PEER("no display (run through CTest, which starts Xvfb)");
        // The virtual display must answer before the program looks for it.
        ASSERT_TRUE(wait_until([] { return command_output("xwininfo -root").find("Map State") != std::string::npos; },
                               10s));
        if (!exists(std::string(std::getenv("TV_BINARY_DIR")) + "/tarrowvane")) TV_SKIP_WITHOUT_PEER("no program");
    }

    // Quits through the page bridge and checks that the services ended with the program.
    void quit_through_bridge(ProgramRun& run, Inspector& inspector, test::Child& program) {
        // The window may be gone before the answer: a closed inspector connection is fine here.
        try {
            inspector.evaluate("window.tarrowvane.request_quit(), 'sent'", false);
        } catch (const boost::system::system_error&) {
        }
        expect_orderly_exit(run, program);
    }

    // The program ended on its own with status 0 after stopping its services.
    void expect_orderly_exit(ProgramRun& run, test::Child& program) {
        EXPECT_EQ(program.wait(20.0), 0) << test::read_file(run.log);
        std::string log = test::read_file(run.log);
        EXPECT_NE(log.find("Tarrowvane server stopped"), std::string::npos) << log;
        EXPECT_EQ(log.find("Server error"), std::string::npos) << log;
        EXPECT_FALSE(exists(run.lock_file()));
        EXPECT_FALSE(test::wait_for_port(run.web_port, 0.2));
        EXPECT_FALSE(test::wait_for_port(run.ingest_port, 0.2));
    }
};

TEST_F(DesktopWindow, ShowsThePageAnswersTheBridgeRefusesASecondStartAndQuits) {
    ProgramRun run;
    std::string blank = run.home.file("blank.png"), shot = run.home.file("shot.png");
    command_output("import -window root " + blank);

    auto program = run.start();
    ASSERT_TRUE(wait_until([] { return map_state(kTitle) == "IsViewable"; }, 30s)) << test::read_file(run.log);
    ASSERT_TRUE(test::wait_for_port(run.web_port, 5.0));
    EXPECT_EQ(test::read_file(run.lock_file()), std::to_string(program->pid()));

    // The control page is on screen: most of the window differs from the empty screen.
    Inspector inspector(run.inspector_port, run.page());
    ASSERT_TRUE(inspector.connect(20s)) << test::read_file(run.log);
    ASSERT_TRUE(wait_until(
        [&] { return value_of(inspector.evaluate("document.readyState", false)) == "complete"; }, 20s));
    // Painted a moment after it loaded (a busy machine paints late).
    std::string diff;
    EXPECT_TRUE(wait_until(
        [&] {
            command_output("import -window root " + shot);
            diff = command_output("compare -metric AE " + blank + " " + shot + " null:");
            return std::atof(diff.c_str()) > 1260.0 * 760.0 / 2;
        },
        30s))
        << diff;
    EXPECT_EQ(value_of(inspector.evaluate("location.href", false)),
              "http://127.0.0.1:" + std::to_string(run.web_port) + "/");
    // The page gets the content size it is laid out for; the window may shrink to 800 x 600 only.
    EXPECT_EQ(value_of(inspector.evaluate("window.innerWidth + 'x' + window.innerHeight", false)), "1260x760");
    std::string hints = command_output(std::string("xprop -name '") + kTitle + "' WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 800 by 600"), std::string::npos) << hints;

    // No tray here: the App card says what a start with the session does instead.
    EXPECT_EQ(value_of(inspector.evaluate("window.tarrowvane.tray_available", false)), false);
    EXPECT_EQ(value_of(inspector.evaluate("document.getElementById('startup-hint').textContent", false)),
              "Starts as a minimised window when you log in (no system tray was found).");

    // A bridge call from the page's script: start with the session.
    auto on = inspector.evaluate(
        "window.tarrowvane.set_startup_enabled(true).then(() => window.tarrowvane.get_startup_enabled())", true);
    EXPECT_EQ(value_of(on), true) << on.dump();
    std::string entry = test::read_file(run.autostart());
    EXPECT_NE(entry.find("Exec=\"" + std::string(std::getenv("TV_BINARY_DIR")) + "/tarrowvane\" --minimized"),
              std::string::npos)
        << entry;
    EXPECT_NE(test::read_file(run.config_dir + "/Tarrowvane/tarrowvane_config.json").find("\"startup_enabled\": true"),
              std::string::npos);
    // No update was found at start-up: the page hears that nothing will be installed.
    auto install = inspector.evaluate("window.tarrowvane.install_update()", true);
    EXPECT_EQ(value_of(install), false) << install.dump();
    // Names outside the five are refused, and the promise says so.
    auto bad = inspector.evaluate(
        "window.webkit.messageHandlers.tarrowvane.postMessage(JSON.stringify({method: '_exit_app', args: []}))"
        ".then(() => 'answered', (e) => 'refused: ' + e.message)",
        true);
    EXPECT_EQ(value_of(bad).get<std::string>().rfind("refused: ", 0), 0u) << bad.dump();

    // The window shows the service's pages only: a script's navigation elsewhere goes nowhere.
    for (const char* away : {"https://example.invalid/", "file:///etc/hostname", "http://localhost:1/"}) {
        inspector.evaluate(std::string("location.href = '") + away + "'", false);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(value_of(inspector.evaluate("location.href", false)), run.page()) << away;
    }
    EXPECT_EQ(value_of(inspector.evaluate("typeof window.tarrowvane", false)), "object");
    EXPECT_EQ(test::read_file(run.opened), "") << "only what the user clicks goes to the browser";

    // The footer's "Overlay" and "Dock" open in the user's browser; the window keeps the control page.
    for (const char* link : {"/stream", "/dock"}) {
        inspector.evaluate(std::string("document.querySelector('footer a[href=\"") + link + "\"]').click()", false,
                           true);
        std::string expected = "http://127.0.0.1:" + std::to_string(run.web_port) + link + "\n";
        EXPECT_TRUE(wait_until(
            [&] { return test::read_file(run.opened).find(expected) != std::string::npos; }, 10s))
            << test::read_file(run.opened);
        EXPECT_EQ(value_of(inspector.evaluate("location.href", false)), run.page()) << link;
    }
    EXPECT_EQ(value_of(inspector.evaluate("typeof window.tarrowvane", false)), "object");

    // Without a tray, closing must not lose the window: it stays reachable and the program runs on.
    ASSERT_TRUE(send_close(kTitle));
    std::this_thread::sleep_for(1s);
    EXPECT_NE(map_state(kTitle), "IsUnMapped");
    EXPECT_TRUE(program->running());

    // A second start is refused while the first keeps its lock.
    std::string second_log = run.home.file("second.log");
    auto second = run.start({}, second_log);
    EXPECT_TRUE(wait_until([&] { return map_state("Tarrowvane") == "IsViewable"; }, 20s)) << "no message box";
    EXPECT_NE(test::read_file(second_log).find("Tarrowvane is already running. Only one instance is allowed."),
              std::string::npos);
    second->stop(SIGTERM, 5.0);  // the message box waits for a click nobody makes here
    EXPECT_TRUE(program->running());
    EXPECT_EQ(test::read_file(run.lock_file()), std::to_string(program->pid()));

    quit_through_bridge(run, inspector, *program);
}

TEST_F(DesktopWindow, MinimizedStartStaysHiddenAndTheTrayShowsHidesAndQuits) {
    FakeTrayHost tray;
    ASSERT_TRUE(tray.owns_name());
    ProgramRun run;
    auto program = run.start({"--minimized"});
    Inspector inspector(run.inspector_port, run.page());
    ASSERT_TRUE(inspector.connect(30s)) << test::read_file(run.log);
    ASSERT_TRUE(wait_until(
        [&] { return value_of(inspector.evaluate("document.readyState", false)) == "complete"; }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_NE(map_state(kTitle), "IsViewable");
    ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }, 10s)) << "no tray icon registered";
    // The bridge works in the hidden window too.
    EXPECT_EQ(value_of(inspector.evaluate("window.tarrowvane.get_startup_enabled()", true)), false);

    // "Show" brings it back; closing hides it again and the program runs on.
    ASSERT_TRUE(click_tray_entry(tray.items()[0], "Show"));
    EXPECT_TRUE(wait_until([] { return map_state(kTitle) == "IsViewable"; }, 10s));
    ASSERT_TRUE(send_close(kTitle));
    EXPECT_TRUE(wait_until([] { return map_state(kTitle) == "IsUnMapped"; }, 10s));
    EXPECT_TRUE(program->running());
    EXPECT_TRUE(test::wait_for_port(run.web_port, 1.0));

    // "Quit" ends the program with the services stopped.
    ASSERT_TRUE(click_tray_entry(tray.items()[0], "Quit"));
    EXPECT_EQ(program->wait(20.0), 0) << test::read_file(run.log);
    std::string log = test::read_file(run.log);
    EXPECT_NE(log.find("Tarrowvane server stopped"), std::string::npos) << log;
    EXPECT_FALSE(exists(run.lock_file()));
    EXPECT_FALSE(test::wait_for_port(run.web_port, 0.2));
}

// The ingest port is taken: a minimised start shows no page, so a dialog says that encoders
// cannot publish, and the window stays hidden.
TEST_F(DesktopWindow, MinimizedStartTellsOfATakenIngestPort) {
    FakeTrayHost tray;
    ASSERT_TRUE(tray.owns_name());
    ProgramRun run;
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.ingest_port));
    ::fcntl(taken.native_handle(), F_SETFD, FD_CLOEXEC);
    auto program = run.start({"--minimized"});
    ASSERT_TRUE(wait_until([] { return map_state("Tarrowvane") == "IsViewable"; }, 30s)) << test::read_file(run.log);
    EXPECT_NE(map_state(kTitle), "IsViewable");
    EXPECT_NE(test::read_file(run.log).find("RTMP server error: cannot open the RTMP port"), std::string::npos);
    EXPECT_TRUE(test::wait_for_port(run.web_port, 1.0));
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(20.0), 0) << test::read_file(run.log);
    EXPECT_FALSE(exists(run.lock_file()));
}

TEST_F(DesktopWindow, MinimizedStartWithoutATrayIsIconifiedNotLost) {
    ProgramRun run;
    auto program = run.start({"--minimized"});
    ASSERT_TRUE(wait_until([] { return !map_state(kTitle).empty(); }, 30s)) << test::read_file(run.log);
    std::string hints = command_output(std::string("xprop -name '") + kTitle + "' WM_HINTS");
    EXPECT_NE(hints.find("Initial state is Iconic"), std::string::npos) << hints;
    EXPECT_NE(test::read_file(run.log).find("tray icon is disabled"), std::string::npos);
    Inspector inspector(run.inspector_port, run.page());
    ASSERT_TRUE(inspector.connect(30s));
    ASSERT_TRUE(wait_until(
        [&] { return value_of(inspector.evaluate("typeof window.tarrowvane", false)) == "object"; }, 20s));
    // A polite kill (as Ctrl+C) quits as "Quit" does.
    ::kill(program->pid(), SIGTERM);
    expect_orderly_exit(run, *program);
}

// Another program holding the web port and answering every request with 200.
class ForeignServer {
public:
    explicit ForeignServer(int port) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        // Not to be inherited by the program under test, which would then hold it too.
        ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket s(io_);
                acceptor_.accept(s, ec);
                if (ec || stop_) return;
                char buf[2048];
                s.read_some(asio::buffer(buf), ec);
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                asio::write(s, asio::buffer(reply), ec);
            }
        });
    }
    ~ForeignServer() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(DesktopWindow, AnotherProgramOnThePortGetsNeitherThePageNorTheBridgeAndTheErrorPageQuits) {
    ProgramRun run;
    ForeignServer foreign(run.web_port);
    auto program = run.start();
    ASSERT_TRUE(wait_until([] { return map_state(kTitle) == "IsViewable"; }, 30s)) << test::read_file(run.log);
    Inspector inspector(run.inspector_port, "about:blank");
    ASSERT_TRUE(inspector.connect(20s)) << test::read_file(run.log);
    EXPECT_EQ(value_of(inspector.evaluate("typeof window.tarrowvane", false)), "undefined");
    auto refused = inspector.evaluate(
        "window.webkit.messageHandlers.tarrowvane.postMessage(JSON.stringify({method: 'request_quit', args: []}))"
        ".then(() => 'answered', () => 'refused')",
        true);
    EXPECT_EQ(value_of(refused), "refused") << refused.dump();
    EXPECT_TRUE(program->running());
    std::string log = test::read_file(run.log);
    EXPECT_NE(log.find("desktop_app - ERROR - Server error: "), std::string::npos) << log;
    // Whichever it sees first: the other program's answer, or our service's end (its port refused).
    EXPECT_TRUE(log.find("but not from this program's service") != std::string::npos ||
                log.find("Server ended before it became ready") != std::string::npos)
        << log;

    // No tray here: the error page's own Quit is the way out, and it ends the program cleanly.
    EXPECT_NE(log.find("tray icon is disabled"), std::string::npos) << log;
    auto text = value_of(inspector.evaluate("document.body.innerText", false));
    ASSERT_TRUE(text.is_string()) << text.dump();
    EXPECT_EQ(text.get<std::string>().find("tray"), std::string::npos) << text;
    try {
        inspector.evaluate("document.getElementById('quit').click(), 'clicked'", false, true);
    } catch (const boost::system::system_error&) {
    }
    EXPECT_EQ(program->wait(20.0), 0) << test::read_file(run.log);
    EXPECT_FALSE(exists(run.lock_file()));
}

TEST_F(DesktopWindow, WithoutATrayClosingTheErrorPageQuits) {
    ProgramRun run;
    ForeignServer foreign(run.web_port);
    auto program = run.start();
    ASSERT_TRUE(wait_until([] { return map_state(kTitle) == "IsViewable"; }, 30s)) << test::read_file(run.log);
    // The error page is up (the window shows no control page) before the close.
    Inspector inspector(run.inspector_port, "about:blank");
    ASSERT_TRUE(inspector.connect(20s)) << test::read_file(run.log);
    ASSERT_TRUE(send_close(kTitle));
    EXPECT_EQ(program->wait(20.0), 0) << test::read_file(run.log);
    EXPECT_FALSE(exists(run.lock_file()));
}

}  // namespace
}  // namespace tv::desktop
