#pragma once
// How an install step of start-up ended, with the line it logs. Start-up reads the state; the text is
// only logged (and recorded), never searched for words. The steps live in several layers, so the type
// lives below them all.

#include <cstdint>
#include <string>
#include <utility>

namespace corvantile::host {

struct StepResult {
    enum class State : std::uint8_t {
        ready,     // the feature is installed; the text, if any, is logged
        degraded,  // the feature is missing; the text is logged, the last error is left alone
        failed,    // the feature is missing; the text is logged and becomes the last error
    };
    State state = State::failed;
    std::string text;

    static StepResult ready(std::string text) { return {State::ready, std::move(text)}; }
    static StepResult degraded(std::string text) { return {State::degraded, std::move(text)}; }
    static StepResult failed(std::string text) { return {State::failed, std::move(text)}; }
    // Ready when the feature's own state says it is installed.
    static StepResult judged(bool installed, std::string text) {
        return {installed ? State::ready : State::failed, std::move(text)};
    }

    bool is_ready() const { return state == State::ready; }
};

}  // namespace corvantile::host
