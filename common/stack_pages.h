// The pages of the calling thread's stack that lie below its current frame:
// touched once by a deep call (a TLS handshake, an HTTP exchange, a
// WebSocket upgrade), they stay resident for as long as the thread lives, which for an idle
// receiver's thread is hours. Giving them back makes a deep call early in
// a connection's life cost nothing later.
//
// Thread safety: acts on the calling thread's own stack only.
#pragma once

// Hands the pages of the calling thread's stack below the current frame's
// page back to the system, which gives zeroed ones if they are
// touched again. Nothing where the stack cannot be told.
void release_unused_stack_pages();
