#include "core/src/base/memory_budget.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pixmill {

void MemoryBudget::take(std::uint64_t bytes) {
    m_reserved += bytes;
    if (m_reserved > m_peak) m_peak = m_reserved;
}

bool MemoryBudget::try_reserve(std::uint64_t bytes) {
    std::lock_guard lock(m_lock);
    if (!m_waiting.empty() || m_reserved + bytes > m_capacity) return false;
    take(bytes);
    return true;
}

bool MemoryBudget::reserve(std::uint64_t bytes, const std::atomic<bool>* cancel) {
    std::unique_lock lock(m_lock);
    const std::uint64_t ticket = m_next_ticket++;
    m_waiting.insert(ticket);
    // In turn: a large file is not overtaken for ever by a stream of small ones.
    const auto granted = [&] {
        return *m_waiting.begin() == ticket && (m_reserved + bytes <= m_capacity || m_reserved == 0);
    };
    const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    m_changed.wait(lock, [&] { return granted() || cancelled(); });
    const bool ok = granted();
    m_waiting.erase(ticket);
    if (ok) take(bytes);
    // The next in turn may fit now too, or may have been waiting behind us only.
    m_changed.notify_all();
    return ok;
}

void MemoryBudget::release(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard lock(m_lock);
        m_reserved -= std::min(bytes, m_reserved);
    }
    m_changed.notify_all();
}

void MemoryBudget::reserve_now(std::uint64_t bytes) {
    std::lock_guard lock(m_lock);
    take(bytes);
}

void MemoryBudget::wake_waiters() {
    // Taking the lock orders this after a waiter's look at its flag: the wake is never lost.
    { std::lock_guard lock(m_lock); }
    m_changed.notify_all();
}

bool MemoryBudget::has_waiters() const {
    std::lock_guard lock(m_lock);
    return !m_waiting.empty();
}

std::uint64_t MemoryBudget::capacity() const {
    std::lock_guard lock(m_lock);
    return m_capacity;
}

void MemoryBudget::resize_if_idle(std::uint64_t capacity) {
    {
        std::lock_guard lock(m_lock);
        if (m_reserved != 0 || !m_waiting.empty()) return;
        m_capacity = capacity;
    }
    m_changed.notify_all();
}

std::uint64_t MemoryBudget::peak() const {
    std::lock_guard lock(m_lock);
    return m_peak;
}

std::uint64_t MemoryBudget::reserved() const {
    std::lock_guard lock(m_lock);
    return m_reserved;
}

namespace {

// The rest stays for the encoders' own memory, the libraries and everything else on the machine.
constexpr std::uint64_t kShareNumerator = 1, kShareDenominator = 2;
// One picture at the decoding limit, with room to resize it.
constexpr std::uint64_t kFloor = 1024ull << 20;

std::uint64_t available_bytes() {
    if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        unsigned long long kib = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
        std::fclose(f);
        if (found) return std::uint64_t(kib) * 1024;
    }
    // An older kernel: the free pages alone undercount, so take the physical memory halved.
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return std::uint64_t(pages) * std::uint64_t(page) / 2;
    return 0;
}

}  // namespace

std::uint64_t pixel_budget_for_available_memory() {
    return std::max(kFloor, available_bytes() / kShareDenominator * kShareNumerator);
}

std::shared_ptr<MemoryBudget> process_memory_budget() {
    static const auto budget = new std::shared_ptr<MemoryBudget>(
        std::make_shared<MemoryBudget>(pixel_budget_for_available_memory()));
    return *budget;
}

}  // namespace pixmill
