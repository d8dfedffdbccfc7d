// The dispatcher: a server and a connection for every waiting request (dispatch.cpp).
#pragma once

// Gives every waiting request a server and a connection. 0, or -1 when the pass ended early.
int icap_event();
