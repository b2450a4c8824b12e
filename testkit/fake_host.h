#pragma once
// A stand-in for the mod-loader host: the twelve host functions (each removable), the version-2
// table and the version-3 lookup, recorded log lines and menu calls, an interceptor that behaves
// like code patching, and a main-thread queue that the test (or the simulator) runs.
//
// The host functions are plain C function pointers, so the fake is process-wide; reset() returns it
// to its first state between tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"

namespace corvantile::testkit {

struct LoggedLine {
    std::int32_t level;
    std::string target;
    std::string message;
};

struct MenuCall {
    std::string function;  // "heading", "label", "small" or "separator"
    std::string text;
    bool operator==(const MenuCall&) const = default;
    // Readable in test failure messages.
    friend std::ostream& operator<<(std::ostream& out, const MenuCall& call) {
        return out << call.function << "(\"" << call.text << "\")";
    }
};

// The twelve host function names in the order the version-3 entry point binds them.
extern const std::vector<std::string> HOST_FUNCTION_NAMES;

// Slot index of each host function in the version-2 table (the scheduler functions have none).
int host_v2_slot(std::string_view name);
inline constexpr int HOST_V2_TABLE_SLOTS = 40;

class FakeHost {
public:
    static FakeHost& instance();

    // Forgets logs, menu registration and queued callbacks, restores every function and switch,
    // and unhooks every patched method.
    void reset();

    // Makes a host function absent: the lookup answers null and its table slot is null.
    void remove(std::string_view name);
    bool has(std::string_view name) const;

    host::HostApi api() const;                 // the present functions, as start-up binds them
    std::vector<void*> v2_table() const;        // HOST_V2_TABLE_SLOTS slots, unused ones null
    static void* lookup(const char* name);      // the version-3 lookup function

    // Where il2cpp_resolve_symbol looks names up (the fake runtime installs itself here).
    void set_symbol_resolver(std::function<void*(std::string_view)> resolver);

    // Switches for the host's own answers.
    std::atomic<bool> accept_menu_section{true};
    std::atomic<bool> instance_available{true};
    std::atomic<bool> interceptor_available{true};
    std::atomic<bool> reject_hooks{false};
    std::atomic<bool> main_thread_available{true};

    // Called with every line after it is recorded, on the thread that logged it (the simulator
    // prints the plug-in's lines as they come). Null stops it.
    void set_log_listener(std::function<void(const LoggedLine&)> listener);

    std::vector<LoggedLine> logs() const;
    std::vector<std::string> log_messages() const;
    bool logged(std::string_view message) const;
    void clear_logs();

    bool menu_registered() const;
    // Calls the registered menu callback like the host's menu drawing and returns its calls.
    std::vector<MenuCall> draw_menu();
    // The "Last error: ..." text of a drawn menu (the last small text), empty when none is drawn.
    std::string drawn_last_error();

    // Runs the callbacks queued through il2cpp_schedule_on_thread, in order; returns how many ran.
    std::size_t run_main_thread_queue();
    std::size_t queued_callbacks() const;

    // Interceptor bookkeeping, used by patchable code.
    struct PatchSite {
        void* code;
        void* original;
        std::atomic<void*>* detour;
    };
    void register_patch_site(const PatchSite& site);
    std::size_t hook_calls() const { return hook_calls_.load(); }

private:
    FakeHost() = default;
    friend struct FakeHostFunctions;

    mutable std::mutex mutex_;
    std::vector<std::string> removed_;
    std::vector<LoggedLine> logs_;
    std::function<void(const LoggedLine&)> log_listener_;
    host::MenuCallback menu_callback_ = nullptr;
    void* menu_user_data_ = nullptr;
    std::vector<MenuCall> menu_calls_;
    std::vector<host::MainThreadCallback> queue_;
    std::vector<PatchSite> patch_sites_;
    std::function<void*(std::string_view)> symbol_resolver_;
    std::atomic<std::size_t> hook_calls_{0};
};

// Binds the fake host into the process-wide host binding once (for unit tests of code that logs).
void bind_fake_host();

// Compiled code that the interceptor can patch: Patchable<&body>::code() is the address the game and
// the plug-in call; once hooked it runs the detour, and the trampoline handed out is the body itself.
template <auto Body>
struct Patchable;

template <class R, class... Args, R (*Body)(Args...)>
struct Patchable<Body> {
    static inline std::atomic<void*> detour{nullptr};

    static R entry(Args... args) {
        if (void* target = detour.load(std::memory_order_acquire)) {
            return reinterpret_cast<R (*)(Args...)>(target)(args...);
        }
        return Body(args...);
    }

    static void* code() {
        FakeHost::instance().register_patch_site(
            {reinterpret_cast<void*>(&entry), reinterpret_cast<void*>(Body), &detour});
        return reinterpret_cast<void*>(&entry);
    }
};

}  // namespace corvantile::testkit
