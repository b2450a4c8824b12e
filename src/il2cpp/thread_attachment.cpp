#include "il2cpp/thread_attachment.h"

#include "il2cpp/exports.h"

namespace corvantile::il2cpp {

ThreadAttachment::ThreadAttachment() {
    const thread_current_fn current = optional_api().thread_current;
    if (current == nullptr || current() != nullptr) return;
    const Il2CppApi& runtime = api();
    if (Domain* domain = runtime.domain_get()) thread_ = runtime.thread_attach(domain);
}

ThreadAttachment::~ThreadAttachment() {
    if (thread_ != nullptr) api().thread_detach(thread_);
}

}  // namespace corvantile::il2cpp
