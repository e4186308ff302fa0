/* The reply pace: how long a client may take to read its reply.  CivetWeb
 * includes this file where it writes to sockets (patch 55), so everything
 * here sees the library's internals.
 *
 * The request timeout starts again with every wait for the client's socket,
 * so it does not bound a reply to a client that reads, but slowly: one
 * taking 128 KiB a second holds its worker for as long as a large file
 * lasts, and ten such clients hold every worker.  So each reply keeps a
 * pace: the time a worker spends waiting for the client to take more is
 * summed, and every REPLY_RATE_WINDOW of such waiting the client must have
 * taken REPLY_MIN_RATE bytes a second of it, else the reply is cut (the
 * values and why they were chosen: SERVICE_REPLY_MIN_RATE and
 * SERVICE_REPLY_RATE_WINDOW_MS in service_settings.h).  Only waiting counts:
 * a client that takes its reply as fast as it is written never waits, and
 * one that pauses now and then makes up for it while it reads.  The same
 * pace holds for files sent with sendfile and for everything written with
 * mg_write (CGI output, listings, files on Windows).
 */

/* Counts the bytes of its reply the client's socket took; pace is NULL
 * for what is not a reply to a client. */
static void
reply_pace_took(struct reply_pace *pace, int64_t bytes)
{
	if ((pace != NULL) && pace->in_window) {
		pace->taken += bytes;
	}
}


/* Counts a wait of `seconds` for the client's socket to take more of its
 * reply.  Returns 0 once a whole window of waiting has passed in which the
 * client took less than REPLY_MIN_RATE, 1 otherwise. */
static int
reply_pace_waited(struct reply_pace *pace, double seconds)
{
	if ((pace == NULL) || (REPLY_MIN_RATE <= 0)) {
		return 1;
	}
	pace->in_window = 1;
	pace->waited += seconds;
	if (pace->waited < REPLY_RATE_WINDOW / 1000.0) {
		return 1;
	}
	if ((double)pace->taken < pace->waited * REPLY_MIN_RATE) {
		return 0;
	}
	pace->waited = 0.0;
	pace->taken = 0;
	return 1;
}


/* Waits up to timeout_ms for the client's socket to take more of its reply,
 * in polls of at most SOCKET_TIMEOUT_QUANTUM, each counted in the reply's
 * pace (none when pace is NULL).  Returns 1 once the socket takes more, 0 if
 * it did not (or failed) within timeout_ms, -1 if the client has kept below
 * REPLY_MIN_RATE for a window of waiting, -2 if the server stops. */
static int
wait_for_client_to_take_more(struct mg_context *ctx,
                             struct reply_pace *pace,
                             SOCKET sock,
                             int timeout_ms)
{
	for (;;) {
		struct mg_pollfd pfd[1];
		struct timespec before, after;
		int poll_ms = (timeout_ms < SOCKET_TIMEOUT_QUANTUM)
		                  ? timeout_ms
		                  : SOCKET_TIMEOUT_QUANTUM;
		int ready;

		pfd[0].fd = sock;
		pfd[0].events = POLLOUT;
		clock_gettime(CLOCK_MONOTONIC, &before);
		ready = mg_poll(pfd, 1, poll_ms, &(ctx->stop_flag));
		clock_gettime(CLOCK_MONOTONIC, &after);
		if (!STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
			return -2;
		}
		if (!reply_pace_waited(pace, mg_difftimespec(&after, &before))) {
			return -1;
		}
		if (ready != 0) {
			return (ready > 0) ? 1 : 0;
		}
		timeout_ms -= poll_ms;
		if (timeout_ms <= 0) {
			return 0;
		}
	}
}
