/* gate.h: one thread waits until a condition holds; another makes it hold and opens the gate.
**
** The waiter sleeps in the kernel (a futex), so a wait costs no processor however long it
** lasts, and it ends only when the other side has changed what it waits for. Opening costs a
** system call only when someone waits: the side that changes the condition pays one atomic
** load otherwise, which keeps a hand-off per entry cheap.
**
** Why no wake-up is lost: the waiter counts itself in (cWaiting) before it looks at the
** condition a last time, and the opener makes the condition true before it looks at that
** count; both are sequentially consistent, so either the waiter sees the condition or the
** opener sees the waiter. The opener then moves seq on before waking, and the waiter sleeps
** only while seq is still what it read before counting itself in, which the kernel compares
** under its own lock. */
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

struct GATE {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> cWaiting{0};
};

/* Make what a waiter waits for hold first (a sequentially consistent store, or one under
** a lock the waiter's condition takes), then open. */
inline void GateOpen(GATE &g) {
    if (g.cWaiting.load(std::memory_order_seq_cst) == 0) return;
    g.seq.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g.seq), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

/* Wait until fReady() holds. cSpins looks at it that many times more before sleeping, for a
** wait known to be short (the other side is in the middle of one step). */
template <typename F> void GateWait(GATE &g, F fReady, unsigned cSpins = 0) {
    for (unsigned k = 0; k < cSpins; k++) {
        if (fReady()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    while (!fReady()) {
        uint32_t seq = g.seq.load(std::memory_order_seq_cst);
        g.cWaiting.fetch_add(1, std::memory_order_seq_cst);
        if (!fReady())
            syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g.seq), FUTEX_WAIT_PRIVATE, seq, nullptr, nullptr, 0);
        g.cWaiting.fetch_sub(1, std::memory_order_seq_cst);
    }
}
