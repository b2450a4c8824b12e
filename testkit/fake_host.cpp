/*
 * Implements the host functions as static functions over one process-wide FakeHost and hands out
 * their addresses by three routes: a filled HostApi, a slot table and a lookup by name. Each route
 * checks for removed names when it is asked, so remove() has to come before binding; an address
 * already handed out keeps working. The mutex guards the recorded state, while the switches are
 * atomics. It is released before the resolver, log listener, menu callback or scheduled callbacks
 * run, because they may call back into the host. Hooking stores a detour in a patch site that the
 * patchable code registered beforehand.
 */
#include "testkit/fake_host.h"

#include <algorithm>

#include "testkit/game_exceptions.h"

namespace corvantile::testkit {

const std::vector<std::string> HOST_FUNCTION_NAMES = {
    "hachimi_instance",       "hachimi_get_interceptor",   "interceptor_hook",
    "il2cpp_resolve_symbol",  "il2cpp_get_main_thread",    "il2cpp_schedule_on_thread",
    "log",                    "gui_register_menu_section", "gui_ui_heading",
    "gui_ui_label",           "gui_ui_small",              "gui_ui_separator",
};

// Answers -1 for a name without a slot, which covers the two scheduler functions as well as
// unknown names. For example, "log" gives 30 and "il2cpp_get_main_thread" gives -1.
int host_v2_slot(std::string_view name) {
    struct Slot {
        std::string_view name;
        int index;
    };
    static constexpr Slot slots[] = {
        {"hachimi_instance", 0},           {"hachimi_get_interceptor", 1}, {"interceptor_hook", 2},
        {"il2cpp_resolve_symbol", 6},      {"log", 30},                    {"gui_register_menu_section", 32},
        {"gui_ui_heading", 34},            {"gui_ui_label", 35},           {"gui_ui_small", 36},
        {"gui_ui_separator", 37},
    };
    for (const Slot& slot : slots) {
        if (slot.name == name) return slot.index;
    }
    return -1;
}

namespace {
// Only the addresses of these tokens matter; their values are not read. The host functions compare
// incoming handles with them and ignore a handle that this fake did not hand out.
int instance_token;
int interceptor_token;
int main_thread_token;
int ui_token;
}  // namespace

struct FakeHostFunctions {
    static FakeHost& host() { return FakeHost::instance(); }

    static void* hachimi_instance() { return host().instance_available ? &instance_token : nullptr; }
    static void* hachimi_get_interceptor(void* instance) {
        if (instance != &instance_token || !host().interceptor_available) return nullptr;
        return &interceptor_token;
    }
    // Counts each attempt, refused ones included. The code address must be one that
    // Patchable::code() registered. The returned original is the body itself, so calling it
    // bypasses the detour. Hooking the same code again replaces the detour and returns the same
    // original.
    static void* interceptor_hook(void* interceptor, void* code, void* detour) {
        FakeHost& fake = host();
        fake.hook_calls_.fetch_add(1);
        if (interceptor != &interceptor_token || fake.reject_hooks) return nullptr;
        std::lock_guard lock(fake.mutex_);
        for (FakeHost::PatchSite& site : fake.patch_sites_) {
            if (site.code == code) {
                // Pairs with the acquire load in Patchable::entry, so a thread that sees the
                // detour also sees what was written before the hook was installed.
                site.detour->store(detour, std::memory_order_release);
                return site.original;
            }
        }
        return nullptr;  // not code this host knows how to patch
    }
    static void* il2cpp_resolve_symbol(const char* name) {
        std::function<void*(std::string_view)> resolver;
        {
            std::lock_guard lock(host().mutex_);
            // Copied out so that it runs unlocked: the mutex is not recursive, and a resolver that
            // logs or registers a patch site would otherwise deadlock.
            resolver = host().symbol_resolver_;
        }
        return resolver ? resolver(name) : nullptr;
    }
    static void* il2cpp_get_main_thread() { return host().main_thread_available ? &main_thread_token : nullptr; }
    static void il2cpp_schedule_on_thread(void* thread, host::MainThreadCallback callback) {
        // Nothing runs here. An accepted callback waits for run_main_thread_queue(), and a foreign
        // thread handle or a null callback is dropped.
        if (thread != &main_thread_token || callback == nullptr) return;
        std::lock_guard lock(host().mutex_);
        host().queue_.push_back(callback);
    }
    static void log(std::int32_t level, const char* target, const char* message) {
        // Copies the texts, with null becoming empty, so the record does not depend on the
        // caller's buffers. The listener gets this local line because another thread may change
        // logs_ once the lock is released.
        LoggedLine line{level, target ? target : "", message ? message : ""};
        std::function<void(const LoggedLine&)> listener;
        {
            std::lock_guard lock(host().mutex_);
            host().logs_.push_back(line);
            listener = host().log_listener_;
        }
        if (listener) listener(line);
    }
    static bool gui_register_menu_section(host::MenuCallback callback, void* user_data) {
        FakeHost& fake = host();
        // A refusal leaves an earlier registration in place, while an accepted one replaces it,
        // since only one callback is kept.
        if (!fake.accept_menu_section) return false;
        std::lock_guard lock(fake.mutex_);
        fake.menu_callback_ = callback;
        fake.menu_user_data_ = user_data;
        return true;
    }
    static void record(std::string function, void* ui, const char* text) {
        if (ui != &ui_token) return;
        std::lock_guard lock(host().mutex_);
        host().menu_calls_.push_back({std::move(function), text ? text : ""});
    }
    static void gui_ui_heading(void* ui, const char* text) { record("heading", ui, text); }
    static void gui_ui_label(void* ui, const char* text) { record("label", ui, text); }
    static void gui_ui_small(void* ui, const char* text) { record("small", ui, text); }
    static void gui_ui_separator(void* ui) { record("separator", ui, ""); }

    // Ignores removals, so callers check has() first. A name added to HOST_FUNCTION_NAMES also
    // needs a branch here, or it resolves to null.
    static void* address_of(std::string_view name) {
        if (name == "hachimi_instance") return reinterpret_cast<void*>(&hachimi_instance);
        if (name == "hachimi_get_interceptor") return reinterpret_cast<void*>(&hachimi_get_interceptor);
        if (name == "interceptor_hook") return reinterpret_cast<void*>(&interceptor_hook);
        if (name == "il2cpp_resolve_symbol") return reinterpret_cast<void*>(&il2cpp_resolve_symbol);
        if (name == "il2cpp_get_main_thread") return reinterpret_cast<void*>(&il2cpp_get_main_thread);
        if (name == "il2cpp_schedule_on_thread") return reinterpret_cast<void*>(&il2cpp_schedule_on_thread);
        if (name == "log") return reinterpret_cast<void*>(&log);
        if (name == "gui_register_menu_section") return reinterpret_cast<void*>(&gui_register_menu_section);
        if (name == "gui_ui_heading") return reinterpret_cast<void*>(&gui_ui_heading);
        if (name == "gui_ui_label") return reinterpret_cast<void*>(&gui_ui_label);
        if (name == "gui_ui_small") return reinterpret_cast<void*>(&gui_ui_small);
        if (name == "gui_ui_separator") return reinterpret_cast<void*>(&gui_ui_separator);
        return nullptr;
    }
};

FakeHost& FakeHost::instance() {
    static FakeHost* host = new FakeHost();  // never destroyed: detached threads may still log
    return *host;
}

// The symbol resolver, the registered patch sites and the hook call count carry over; for the
// sites only the detours are cleared. Compare hook_calls() before and after an action instead of
// expecting it to start at zero.
void FakeHost::reset() {
    std::lock_guard lock(mutex_);
    removed_.clear();
    logs_.clear();
    log_listener_ = nullptr;
    menu_callback_ = nullptr;
    menu_user_data_ = nullptr;
    menu_calls_.clear();
    queue_.clear();
    for (PatchSite& site : patch_sites_) site.detour->store(nullptr);
    accept_menu_section = true;
    instance_available = true;
    interceptor_available = true;
    reject_hooks = false;
    main_thread_available = true;
}

void FakeHost::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    removed_.emplace_back(name);
}

// Tells only that the name was not removed, so an unknown name answers true and address_of then
// gives null.
bool FakeHost::has(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::find(removed_.begin(), removed_.end(), name) == removed_.end();
}

void* FakeHost::lookup(const char* name) {
    if (name == nullptr || !instance().has(name)) return nullptr;
    return FakeHostFunctions::address_of(name);
}

host::HostApi FakeHost::api() const {
    // has() takes the mutex for each name, so api() must not hold it itself.
    auto get = [this](const char* name) { return has(name) ? FakeHostFunctions::address_of(name) : nullptr; };
    host::HostApi api;
    api.hachimi_instance = reinterpret_cast<decltype(api.hachimi_instance)>(get("hachimi_instance"));
    api.hachimi_get_interceptor = reinterpret_cast<decltype(api.hachimi_get_interceptor)>(get("hachimi_get_interceptor"));
    api.interceptor_hook = reinterpret_cast<decltype(api.interceptor_hook)>(get("interceptor_hook"));
    api.il2cpp_resolve_symbol = reinterpret_cast<decltype(api.il2cpp_resolve_symbol)>(get("il2cpp_resolve_symbol"));
    api.il2cpp_get_main_thread = reinterpret_cast<decltype(api.il2cpp_get_main_thread)>(get("il2cpp_get_main_thread"));
    api.il2cpp_schedule_on_thread =
        reinterpret_cast<decltype(api.il2cpp_schedule_on_thread)>(get("il2cpp_schedule_on_thread"));
    api.log = reinterpret_cast<decltype(api.log)>(get("log"));
    api.gui_register_menu_section =
        reinterpret_cast<decltype(api.gui_register_menu_section)>(get("gui_register_menu_section"));
    api.gui_ui_heading = reinterpret_cast<decltype(api.gui_ui_heading)>(get("gui_ui_heading"));
    api.gui_ui_label = reinterpret_cast<decltype(api.gui_ui_label)>(get("gui_ui_label"));
    api.gui_ui_small = reinterpret_cast<decltype(api.gui_ui_small)>(get("gui_ui_small"));
    api.gui_ui_separator = reinterpret_cast<decltype(api.gui_ui_separator)>(get("gui_ui_separator"));
    return api;
}

// The table is a snapshot. After remove("log") slot 30 is null in a new table, but a table built
// earlier keeps its pointer.
std::vector<void*> FakeHost::v2_table() const {
    std::vector<void*> table(HOST_V2_TABLE_SLOTS, nullptr);
    for (const std::string& name : HOST_FUNCTION_NAMES) {
        const int slot = host_v2_slot(name);
        if (slot >= 0 && has(name)) table[slot] = FakeHostFunctions::address_of(name);
    }
    return table;
}

void FakeHost::set_symbol_resolver(std::function<void*(std::string_view)> resolver) {
    std::lock_guard lock(mutex_);
    symbol_resolver_ = std::move(resolver);
}

void FakeHost::set_log_listener(std::function<void(const LoggedLine&)> listener) {
    std::lock_guard lock(mutex_);
    log_listener_ = std::move(listener);
}

std::vector<LoggedLine> FakeHost::logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
}

std::vector<std::string> FakeHost::log_messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    for (const LoggedLine& line : logs_) messages.push_back(line.message);
    return messages;
}

bool FakeHost::logged(std::string_view message) const {
    std::lock_guard lock(mutex_);
    // Matches the whole message exactly and ignores level and target; part of a message does not
    // count.
    return std::any_of(logs_.begin(), logs_.end(), [&](const LoggedLine& line) { return line.message == message; });
}

void FakeHost::clear_logs() {
    std::lock_guard lock(mutex_);
    logs_.clear();
}

bool FakeHost::menu_registered() const {
    std::lock_guard lock(mutex_);
    return menu_callback_ != nullptr;
}

std::vector<MenuCall> FakeHost::draw_menu() {
    host::MenuCallback callback;
    void* user_data;
    {
        std::lock_guard lock(mutex_);
        callback = menu_callback_;
        user_data = menu_user_data_;
        menu_calls_.clear();
    }
    // Called unlocked because the gui functions lock the mutex in record(). With no callback
    // registered, the list cleared above is returned empty.
    if (callback != nullptr) callback(&ui_token, user_data);
    std::lock_guard lock(mutex_);
    return menu_calls_;
}

std::string FakeHost::drawn_last_error() {
    const std::vector<MenuCall> calls = draw_menu();
    // Searches from the end, so for small "a", small "b", label "c" the answer is "b". This draws
    // the menu anew and so replaces the recorded menu calls.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->function == "small") return it->text;
    }
    return {};
}

std::size_t FakeHost::run_main_thread_queue() {
    std::vector<host::MainThreadCallback> batch;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole queue at once lets callbacks schedule more work without a deadlock or
        // an endless loop. If the first of two callbacks schedules a third, this run returns 2 and
        // the third waits for the next run.
        batch.swap(queue_);
    }
    // The engine runs its scheduled work under its own handler, as the game does its methods.
    for (host::MainThreadCallback callback : batch) game_exceptions().run_under_game_handler([callback] { callback(); });
    return batch.size();
}

std::size_t FakeHost::queued_callbacks() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void FakeHost::register_patch_site(const PatchSite& site) {
    std::lock_guard lock(mutex_);
    for (const PatchSite& known : patch_sites_) {
        // Patchable::code() registers on every call, so a repeated address is expected and
        // ignored.
        if (known.code == site.code) return;
    }
    patch_sites_.push_back(site);
}

void bind_fake_host() {
    // The static initializer runs once, even with several threads calling. The api is therefore
    // taken at the first call, and functions removed by then are null in it.
    static const bool bound = [] { return host::host_binding().bind(FakeHost::instance().api()); }();
    (void)bound;
}

}  // namespace corvantile::testkit
