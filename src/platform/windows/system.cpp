#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "support/text.h"
#include "support/utf8.h"

namespace corvantile::platform {
namespace {

constexpr std::string_view SET_THREAD_NAME_FAILED = "SetThreadDescription failed: ";

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's wide text is UTF-16");

// Converts UTF-8 to the system's UTF-16.
std::wstring to_wide(std::string_view text) {
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
    return out;
}

}  // namespace

std::string error_text(int code) {
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    const std::string text = utf8_of_utf16({reinterpret_cast<const char16_t*>(message), length});
    if (message) LocalFree(message);
    return system_error_line(text, code);
}

void write_to_debugger(const char* line) noexcept { OutputDebugStringA(line); }

Status set_current_thread_name(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep unnamed threads.
    using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        const FARPROC found = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(found));
    }();
    if (!set_description) return {};
    // The temporary wide string lives until the call has returned, so its pointer stays valid
    // throughout.
    const HRESULT result = set_description(GetCurrentThread(), to_wide(name).c_str());
    if (FAILED(result)) {
        return fail(std::string(SET_THREAD_NAME_FAILED) + "0x" + hex_lower(static_cast<std::uint32_t>(result)));
    }
    return {};
}

std::chrono::nanoseconds monotonic_now() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Split the division so that counter * 1e9 cannot overflow.
    const LONGLONG whole_seconds = counter.QuadPart / frequency;
    // At a frequency of 10,000,000, a counter of 25,000,000 gives 2 whole seconds and a rest of
    // 5,000,000, which becomes 500,000,000 ns.
    const LONGLONG rest = counter.QuadPart % frequency;
    return std::chrono::seconds(whole_seconds) + std::chrono::nanoseconds(rest * 1'000'000'000 / frequency);
}

std::int64_t unix_time_ms() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t UNIX_EPOCH_TICKS = 116'444'736'000'000'000ull;  // 100 ns ticks from 1601
    // 10,000 ticks of 100 ns make one millisecond; 25,000 ticks past the Unix epoch give 2, the
    // fraction being dropped.
    return static_cast<std::int64_t>((ticks - UNIX_EPOCH_TICKS) / 10'000);
}

void sleep_for(std::chrono::milliseconds duration) {
    // A negative duration would turn into a very long wait in the unsigned cast, so it returns at
    // once, as does zero.
    if (duration.count() > 0) Sleep(static_cast<DWORD>(duration.count()));
}

}  // namespace corvantile::platform
