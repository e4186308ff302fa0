/* The life of a connection: who accepts it, the loop that answers its
 * requests, and the stop.  CivetWeb includes this file in place of its own
 * code for the same (its USE_CONNECTION_LOOP hook), so everything here sees
 * the library's internals.
 *
 * Workers accept their own connections: a worker back from a connection
 * takes a waiting one at once, with no hand-over through a queue and a
 * master thread.  When none is waiting, one idle worker polls the
 * non-blocking listening sockets for all the others, without a time-out
 * (an idle server is never woken), and the rest wait on a condition.  On
 * Linux a connection is accepted only once its first bytes have arrived
 * (TCP_DEFER_ACCEPT), so a silent client holds no worker until it speaks,
 * and then only for the request head deadline.
 *
 * The stop is bounded.  mg_stop_gracefully closes the listening sockets at
 * once, lets requests already being answered run for the grace it is given,
 * then sets the stop flag, which every wait (a socket, a CGI program's
 * pipe) looks at within one socket time slice; a loopback wake-up socket
 * interrupts the polling worker.  The master thread only waits for the
 * drain and the stop, and meanwhile reaps what ended CGI programs left in
 * their process groups (cgi_relay.inl).
 */

/* Process a connection - may handle multiple requests
 * using the same connection.
 * Must be called with a valid connection (conn  and
 * conn->phys_ctx must be valid).
 */
static void
process_new_connection(struct mg_connection *conn)
{
	struct mg_request_info *ri = &conn->request_info;
	int keep_alive, discard_len;
	char ebuf[100];
	const char *hostend;
	int reqerr, uri_type;

#if defined(USE_SERVER_STATS)
	ptrdiff_t mcon = mg_atomic_inc(&(conn->phys_ctx->active_connections));
	mg_atomic_add(&(conn->phys_ctx->total_connections), 1);
	mg_atomic_max(&(conn->phys_ctx->max_active_connections), mcon);
#endif

	DEBUG_TRACE("Start processing connection from %s",
	            conn->request_info.remote_addr);

	/* Loop over multiple requests sent using the same connection
	 * (while "keep alive"). */
	do {
		DEBUG_TRACE("calling get_request (%i times for this connection)",
		            conn->handled_requests + 1);

#if defined(USE_SERVER_STATS)
		conn->conn_state = 3; /* ready */
#endif

		if (!get_request(conn, ebuf, sizeof(ebuf), &reqerr)) {
			/* The request sent by the client could not be understood by
			 * the server, or it was incomplete or a timeout. Send an
			 * error message and close the connection. */
			if (reqerr > 0) {
				DEBUG_ASSERT(ebuf[0] != '\0');
				mg_send_http_error(conn, reqerr, "%s", ebuf);
			}

		} else if (strcmp(ri->http_version, "1.0")
		           && strcmp(ri->http_version, "1.1")) {
			/* HTTP/2 is not allowed here */
			mg_snprintf(conn,
			            NULL, /* No truncation check for ebuf */
			            ebuf,
			            sizeof(ebuf),
			            "Bad HTTP version: [%s]",
			            ri->http_version);
			mg_send_http_error(conn, 505, "%s", ebuf);
		}

		if (ebuf[0] == '\0') {
			uri_type = get_uri_type(conn->request_info.request_uri);
			switch (uri_type) {
			case 1:
				/* Asterisk: the server as a whole, which only OPTIONS
				 * may ask about (RFC 9112, 3.2.4); handle_request answers
				 * it.  Either way the request gets a reply, not a closed
				 * connection. */
				if (strcmp(ri->request_method, "OPTIONS")) {
					mg_snprintf(conn,
					            NULL, /* No truncation check for ebuf */
					            ebuf,
					            sizeof(ebuf),
					            "Bad request: * is for OPTIONS only");
					mg_send_http_error(conn, 400, "%s", ebuf);
					conn->request_info.local_uri_raw = NULL;
				} else {
					conn->request_info.local_uri_raw =
					    conn->request_info.request_uri;
				}
				break;
			case 2:
				/* relative uri */
				conn->request_info.local_uri_raw =
				    conn->request_info.request_uri;
				break;
			case 3:
			case 4:
				/* absolute uri (with/without port) */
				hostend = get_rel_url_at_current_server(
				    conn->request_info.request_uri, conn);
				if (hostend) {
					conn->request_info.local_uri_raw = hostend;
				} else {
					conn->request_info.local_uri_raw = NULL;
				}
				break;
			default:
				mg_snprintf(conn,
				            NULL, /* No truncation check for ebuf */
				            ebuf,
				            sizeof(ebuf),
				            "Invalid URI");
				mg_send_http_error(conn, 400, "%s", ebuf);
				conn->request_info.local_uri_raw = NULL;
				break;
			}
			conn->request_info.local_uri =
			    (char *)conn->request_info.local_uri_raw;
		}

		if (ebuf[0] != '\0') {
			conn->protocol_type = -1;

		} else {
			/* HTTP/1 allows protocol upgrade */
			conn->protocol_type = should_switch_to_protocol(conn);

			if (conn->protocol_type == PROTOCOL_TYPE_HTTP2) {
				/* This will occur, if a HTTP/1.1 request should be upgraded
				 * to HTTP/2 - but not if HTTP/2 is negotiated using ALPN.
				 * Since most (all?) major browsers only support HTTP/2 using
				 * ALPN, this is hard to test and very low priority.
				 * Deactivate it (at least for now).
				 */
				conn->protocol_type = PROTOCOL_TYPE_HTTP1;
			}
		}

		DEBUG_TRACE("http: %s, error: %s",
		            (ri->http_version ? ri->http_version : "none"),
		            (ebuf[0] ? ebuf : "none"));

		if (ebuf[0] == '\0') {
			if (conn->request_info.local_uri) {

				/* handle request to local server */
				mg_atomic_inc(&conn->phys_ctx->requests_in_progress);
				handle_request_stat_log(conn);
				mg_atomic_dec(&conn->phys_ctx->requests_in_progress);

			} else {
				/* A target naming no resource of this server: the
				 * server is no proxy, so the connection ends here. */
				conn->must_close = 1;
			}
		} else {
			conn->must_close = 1;
		}

		/* Response complete. Free header buffer */
		free_buffered_response_header_list(conn);

		if (ri->remote_user != NULL) {
			mg_free((void *)ri->remote_user);
			/* Important! When having connections with and without auth
			 * would cause double free and then crash */
			ri->remote_user = NULL;
		}

		/* NOTE(lsm): order is important here. should_keep_alive() call
		 * is using parsed request, which will be invalid after
		 * memmove's below.
		 * Therefore, memorize should_keep_alive() result now for later
		 * use in loop exit condition. */
		/* Enable it only if this request is completely discardable. */
		keep_alive = STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)
		             && should_keep_alive(conn) && (conn->content_len >= 0)
		             && (conn->request_len > 0)
		             && ((conn->is_chunked == 4)
		                 || (!conn->is_chunked
		                     && ((conn->consumed_content == conn->content_len)
		                         || ((conn->request_len + conn->content_len)
		                             <= conn->data_len))))
		             && (conn->protocol_type == PROTOCOL_TYPE_HTTP1);

		if (keep_alive) {
			/* Discard all buffered data for this request */
			discard_len =
			    ((conn->request_len + conn->content_len) < conn->data_len)
			        ? (int)(conn->request_len + conn->content_len)
			        : conn->data_len;
			conn->data_len -= discard_len;

			if (conn->data_len > 0) {
				DEBUG_TRACE("discard_len = %d", discard_len);
				memmove(conn->buf,
				        conn->buf + discard_len,
				        (size_t)conn->data_len);
			}
		}

		DEBUG_ASSERT(conn->data_len >= 0);
		DEBUG_ASSERT(conn->data_len <= conn->buf_size);

		if ((conn->data_len < 0) || (conn->data_len > conn->buf_size)) {
			DEBUG_TRACE("internal error: data_len = %li, buf_size = %li",
			            (long int)conn->data_len,
			            (long int)conn->buf_size);
			break;
		}
		conn->handled_requests++;
	} while (keep_alive);

	DEBUG_TRACE("Done processing connection from %s (%f sec)",
	            conn->request_info.remote_addr,
	            difftime(time(NULL), conn->conn_birth_time));

	close_connection(conn);

#if defined(USE_SERVER_STATS)
	mg_atomic_add(&(conn->phys_ctx->total_requests), conn->handled_requests);
	mg_atomic_dec(&(conn->phys_ctx->active_connections));
#endif
}


static int accept_new_connection(const struct socket *listener,
                                 struct mg_context *ctx,
                                 struct socket *sp);


/* A worker stops using the listening sockets.  While the server drains, the
 * master waits for the last one to do so before it closes them. */
static void
leave_listening_sockets(struct mg_context *ctx)
{
	if ((mg_atomic_dec(&ctx->accepting_workers) == 0) && ctx->draining) {
		(void)pthread_mutex_lock(&ctx->thread_mutex);
		pthread_cond_broadcast(&ctx->sq_empty);
		(void)pthread_mutex_unlock(&ctx->thread_mutex);
	}
}


/* Waits until no other idle worker polls the listening sockets, and takes
 * that role.  Returns 1 with the role, or 0 once the server drains or
 * stops. */
static int
take_polling_role(struct mg_context *ctx)
{
	int taken = 0;

	(void)pthread_mutex_lock(&ctx->thread_mutex);
	while (ctx->polling_worker && !ctx->draining
	       && STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
		pthread_cond_wait(&ctx->sq_full, &ctx->thread_mutex);
	}
	if (!ctx->draining && STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
		ctx->polling_worker = 1;
		taken = 1;
	}
	(void)pthread_mutex_unlock(&ctx->thread_mutex);
	return taken;
}


/* The polling worker has a connection to answer: another idle worker, if
 * any, polls in its place. */
static void
pass_polling_role(struct mg_context *ctx)
{
	(void)pthread_mutex_lock(&ctx->thread_mutex);
	ctx->polling_worker = 0;
	pthread_cond_signal(&ctx->sq_full);
	(void)pthread_mutex_unlock(&ctx->thread_mutex);
}


/* Waits on the listening sockets and the wake-up socket (which the drain
 * and the stop leave readable).  With the wake-up socket the wait has no
 * time-out, so that an idle server never wakes; without one, it looks at
 * the stop flag every quantum. */
static void
poll_listening_sockets(struct mg_context *ctx)
{
	struct mg_pollfd *pfd = ctx->listening_socket_fds;
	unsigned int nfds = ctx->num_listening_sockets;
	unsigned int i;

	for (i = 0; i < nfds; i++) {
		pfd[i].fd = ctx->listening_sockets[i].sock;
		pfd[i].events = POLLIN;
	}
	if (ctx->wakeup_socket != INVALID_SOCKET) {
		pfd[nfds].fd = ctx->wakeup_socket;
		pfd[nfds].events = POLLIN;
		(void)poll(pfd, nfds + 1, -1);
	} else {
		(void)mg_poll(pfd, nfds, SOCKET_TIMEOUT_QUANTUM, &ctx->stop_flag);
	}
}


/* Gives a worker its next connection, which the worker accepts itself.
 * Back from a connection, a worker takes one already waiting at once,
 * without another thread waking; when none is waiting, one idle worker
 * polls the listening sockets and the others wait for its role.  Returns 1
 * with *sp filled in, or 0 at the stop; a worker that sees the server
 * drain waits for the stop.
 *
 * A worker counts itself in accepting_workers before it looks at draining,
 * so the master, which looks at the count only once draining is set, never
 * closes a listening socket a worker may still use. */
static int
consume_socket(struct mg_context *ctx, struct socket *sp)
{
	int polling = 0;
	int accepted = 0;
	unsigned int i;

	for (;;) {
		mg_atomic_inc(&ctx->accepting_workers);
		if (!ctx->draining && STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
			for (i = 0; !accepted && (i < ctx->num_listening_sockets); i++) {
				accepted =
				    accept_new_connection(&ctx->listening_sockets[i], ctx, sp);
			}
			if (!accepted && polling) {
				poll_listening_sockets(ctx);
			}
		}
		leave_listening_sockets(ctx);

		if (accepted) {
			if (polling) {
				pass_polling_role(ctx);
			}
			return 1;
		}
		if (ctx->draining || !STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
			break;
		}
		if (!polling) {
			polling = take_polling_role(ctx);
		}
	}

	(void)pthread_mutex_lock(&ctx->thread_mutex);
	while (STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
		pthread_cond_wait(&ctx->sq_full, &ctx->thread_mutex);
	}
	(void)pthread_mutex_unlock(&ctx->thread_mutex);
	return 0;
}


static void
worker_thread_run(struct mg_connection *conn)
{
	struct mg_context *ctx = conn->phys_ctx;
	int thread_index;
	struct mg_workerTLS tls;

	mg_set_thread_name("worker");

	tls.is_master = 0;
	tls.thread_idx = (unsigned)mg_atomic_inc(&thread_idx_max);
#if defined(_WIN32)
	tls.pthread_cond_helper_mutex = CreateEvent(NULL, FALSE, FALSE, NULL);
#endif

	/* Initialize thread local storage before calling any callback */
	pthread_setspecific(sTlsKey, &tls);

	/* Check if there is a user callback */
	if (ctx->callbacks.init_thread) {
		/* call init_thread for a worker thread (type 1), and store the
		 * return value */
		tls.user_ptr = ctx->callbacks.init_thread(ctx, 1);
	} else {
		/* No callback: set user pointer to NULL */
		tls.user_ptr = NULL;
	}

	/* Connection structure has been pre-allocated */
	thread_index = (int)(conn - ctx->worker_connections);
	if ((thread_index < 0)
	    || ((unsigned)thread_index >= (unsigned)ctx->cfg_worker_threads)) {
		mg_cry_ctx_internal(ctx,
		                    "Internal error: Invalid worker index %i",
		                    thread_index);
		return;
	}

	/* Request buffers are not pre-allocated. They are private to the
	 * request and do not contain any state information that might be
	 * of interest to anyone observing a server status.  */
	conn->buf = (char *)mg_malloc_ctx(ctx->max_request_size, conn->phys_ctx);
	if (conn->buf == NULL) {
		mg_cry_ctx_internal(
		    ctx,
		    "Out of memory: Cannot allocate buffer for worker %i",
		    thread_index);
		return;
	}
	conn->buf_size = (int)ctx->max_request_size;

	conn->dom_ctx = &(ctx->dd); /* Use default domain and default host */

	conn->tls_user_ptr = tls.user_ptr; /* store ptr for quick access */

	conn->request_info.user_data = ctx->user_data;
	/* Allocate a mutex for this connection to allow communication both
	 * within the request handler and from elsewhere in the application
	 */
	if (0 != pthread_mutex_init(&conn->mutex, &pthread_mutex_attr)) {
		mg_free(conn->buf);
		mg_cry_ctx_internal(ctx, "%s", "Cannot create mutex");
		return;
	}

#if defined(USE_SERVER_STATS)
	conn->conn_state = 1; /* not consumed */
#endif

	while (consume_socket(ctx, &conn->client)) {

		/* New connections must start with new protocol negotiation */
		tls.alpn_proto = NULL;

#if defined(USE_SERVER_STATS)
		conn->conn_close_time = 0;
#endif
		conn->conn_birth_time = time(NULL);

		/* Fill in IP, port info early so even if SSL setup below fails,
		 * error handler would have the corresponding info.
		 * Thanks to Johannes Winkelmann for the patch.
		 */
		conn->request_info.remote_port =
		    ntohs(USA_IN_PORT_UNSAFE(&conn->client.rsa));

		conn->request_info.server_port =
		    ntohs(USA_IN_PORT_UNSAFE(&conn->client.lsa));

		sockaddr_to_string(conn->request_info.remote_addr,
		                   sizeof(conn->request_info.remote_addr),
		                   &conn->client.rsa);

		DEBUG_TRACE("Incomming %sconnection from %s",
		            (conn->client.is_ssl ? "SSL " : ""),
		            conn->request_info.remote_addr);

		conn->request_info.is_ssl = conn->client.is_ssl;

		if (conn->client.is_ssl) {

#if defined(USE_MBEDTLS)
			/* HTTPS connection */
			if (mbed_ssl_accept(&(conn->ssl),
			                    conn->dom_ctx->ssl_ctx,
			                    (int *)&(conn->client.sock),
			                    conn->phys_ctx)
			    == 0) {
				/* conn->dom_ctx is set in get_request */
				/* process HTTPS connection */
				init_connection(conn);
				conn->connection_type = CONNECTION_TYPE_REQUEST;
				conn->protocol_type = PROTOCOL_TYPE_HTTP1;
				process_new_connection(conn);
			} else {
				/* make sure the connection is cleaned up on SSL failure */
				close_connection(conn);
			}

#elif !defined(NO_SSL)
			/* HTTPS connection */
			if (sslize(conn, SSL_accept, NULL)) {
				/* conn->dom_ctx is set in get_request */

				/* Get SSL client certificate information (if set) */
				struct mg_client_cert client_cert;
				if (ssl_get_client_cert_info(conn, &client_cert)) {
					conn->request_info.client_cert = &client_cert;
				}

				/* process HTTPS connection */
#if defined(USE_HTTP2)
				if ((tls.alpn_proto != NULL)
				    && (!memcmp(tls.alpn_proto, "\x02h2", 3))) {
					/* process HTTPS/2 connection */
					init_connection(conn);
					conn->connection_type = CONNECTION_TYPE_REQUEST;
					conn->protocol_type = PROTOCOL_TYPE_HTTP2;
					conn->content_len =
					    -1;               /* content length is not predefined */
					conn->is_chunked = 0; /* HTTP2 is never chunked */
					process_new_http2_connection(conn);
				} else
#endif
				{
					/* process HTTPS/1.x or WEBSOCKET-SECURE connection */
					init_connection(conn);
					conn->connection_type = CONNECTION_TYPE_REQUEST;
					/* Start with HTTP, WS will be an "upgrade" request later */
					conn->protocol_type = PROTOCOL_TYPE_HTTP1;
					process_new_connection(conn);
				}

				/* Free client certificate info */
				if (conn->request_info.client_cert) {
					mg_free((void *)(conn->request_info.client_cert->subject));
					mg_free((void *)(conn->request_info.client_cert->issuer));
					mg_free((void *)(conn->request_info.client_cert->serial));
					mg_free((void *)(conn->request_info.client_cert->finger));
					/* Free certificate memory */
					X509_free(
					    (X509 *)conn->request_info.client_cert->peer_cert);
					conn->request_info.client_cert->peer_cert = 0;
					conn->request_info.client_cert->subject = 0;
					conn->request_info.client_cert->issuer = 0;
					conn->request_info.client_cert->serial = 0;
					conn->request_info.client_cert->finger = 0;
					conn->request_info.client_cert = 0;
				}
			} else {
				/* make sure the connection is cleaned up on SSL failure */
				close_connection(conn);
			}
#endif

		} else {
			/* process HTTP connection */
			init_connection(conn);
			conn->connection_type = CONNECTION_TYPE_REQUEST;
			/* Start with HTTP, WS will be an "upgrade" request later */
			conn->protocol_type = PROTOCOL_TYPE_HTTP1;
			process_new_connection(conn);
		}

		DEBUG_TRACE("%s", "Connection closed");

#if defined(USE_SERVER_STATS)
		conn->conn_close_time = time(NULL);
#endif
	}

	/* Call exit thread user callback */
	if (ctx->callbacks.exit_thread) {
		ctx->callbacks.exit_thread(ctx, 1, tls.user_ptr);
	}

	/* delete thread local storage objects */
	pthread_setspecific(sTlsKey, NULL);
#if defined(_WIN32)
	CloseHandle(tls.pthread_cond_helper_mutex);
#endif
	pthread_mutex_destroy(&conn->mutex);

	/* Free the request buffer. */
	conn->buf_size = 0;
	mg_free(conn->buf);
	conn->buf = NULL;

	/* Free cleaned URI (if any) */
	if (conn->request_info.local_uri != conn->request_info.local_uri_raw) {
		mg_free((void *)conn->request_info.local_uri);
		conn->request_info.local_uri = NULL;
	}

#if defined(USE_SERVER_STATS)
	conn->conn_state = 9; /* done */
#endif

	DEBUG_TRACE("%s", "exiting");
}


/* Threads have different return types on Windows and Unix. */
#if defined(_WIN32)
static unsigned __stdcall worker_thread(void *thread_func_param)
{
	worker_thread_run((struct mg_connection *)thread_func_param);
	return 0;
}
#else
static void *
worker_thread(void *thread_func_param)
{
#if !defined(__ZEPHYR__)
	struct sigaction sa;

	/* Ignore SIGPIPE */
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, NULL);
#endif

	worker_thread_run((struct mg_connection *)thread_func_param);
	return NULL;
}
#endif /* _WIN32 */


/* Whether a listening socket's address is the wildcard (any address of
 * the machine). */
static int
is_wildcard_address(const union usa *addr)
{
#if defined(USE_IPV6)
	if (addr->sa.sa_family == AF_INET6) {
		return IN6_IS_ADDR_UNSPECIFIED(&addr->sin6.sin6_addr);
	}
#endif
	return (addr->sa.sa_family != AF_INET)
	       || (addr->sin.sin_addr.s_addr == htonl(INADDR_ANY));
}


/* This is an internal function, thus all arguments are expected to be
 * valid - a NULL check is not required. */
static int
accept_new_connection(const struct socket *listener,
                      struct mg_context *ctx,
                      struct socket *sp)
{
	struct socket so;
	char src_addr[IP_ADDR_STR_LEN];
	socklen_t len = sizeof(so.rsa);
#if !defined(__ZEPHYR__) && !defined(__linux__)
	int on = 1;
#endif
	memset(&so, 0, sizeof(so));

#if defined(__linux__)
	/* Close-on-exec and non-blocking from the start: two system calls
	 * fewer per connection on the accepting thread. */
	so.sock = accept4(listener->sock,
	                  &so.rsa.sa,
	                  &len,
	                  SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
	so.sock = accept(listener->sock, &so.rsa.sa, &len);
#endif
	if (so.sock == INVALID_SOCKET) {
	} else if (check_acl(ctx, &so.rsa) != 1) {
		sockaddr_to_string(src_addr, sizeof(src_addr), &so.rsa);
		mg_cry_ctx_internal(ctx,
		                    "%s: %s is not allowed to connect",
		                    __func__,
		                    src_addr);
		closesocket(so.sock);
	} else {
		/* Put so socket structure into the queue */
		DEBUG_TRACE("Accepted socket %d", (int)so.sock);
#if !defined(__linux__)
		set_close_on_exec(so.sock, NULL, ctx);
#endif
		so.is_ssl = listener->is_ssl;
		so.ssl_redir = listener->ssl_redir;
		/* A listening socket bound to one address gives every connection
		 * that address: only one bound to all of them needs to ask. */
		if (!is_wildcard_address(&listener->lsa)) {
			so.lsa = listener->lsa;
		} else if (getsockname(so.sock, &so.lsa.sa, &len) != 0) {
			mg_cry_ctx_internal(ctx,
			                    "%s: getsockname() failed: %s",
			                    __func__,
			                    strerror(ERRNO));
		}

#if !defined(__ZEPHYR__) && !defined(__linux__)
		/* On Linux the listening socket has it already (set_ports_option),
		 * and accepted sockets inherit it. */
		if ((so.lsa.sa.sa_family == AF_INET)
		    || (so.lsa.sa.sa_family == AF_INET6)) {
			/* Set TCP keep-alive for TCP sockets (IPv4 and IPv6).
			 * This is needed because if HTTP-level keep-alive
			 * is enabled, and client resets the connection, server won't get
			 * TCP FIN or RST and will keep the connection open forever. With
			 * TCP keep-alive, next keep-alive handshake will figure out that
			 * the client is down and will close the server end.
			 * Thanks to Igor Klopov who suggested the patch. */
			if (setsockopt(so.sock,
			               SOL_SOCKET,
			               SO_KEEPALIVE,
			               (SOCK_OPT_TYPE)&on,
			               sizeof(on))
			    != 0) {
				mg_cry_ctx_internal(
				    ctx,
				    "%s: setsockopt(SOL_SOCKET SO_KEEPALIVE) failed: %s",
				    __func__,
				    strerror(ERRNO));
			}
		}
#endif

		/* Disable TCP Nagle's algorithm. Normally TCP packets are coalesced
		 * to effectively fill up the underlying IP packet payload and
		 * reduce the overhead of sending lots of small buffers. However
		 * this hurts the server's throughput (ie. operations per second)
		 * when HTTP 1.1 persistent connections are used and the responses
		 * are relatively small (eg. less than 1400 bytes).
		 */
		if ((ctx->dd.config[CONFIG_TCP_NODELAY] != NULL)
		    && (!strcmp(ctx->dd.config[CONFIG_TCP_NODELAY], "1"))) {
			if (set_tcp_nodelay(&so, 1) != 0) {
				mg_cry_ctx_internal(
				    ctx,
				    "%s: setsockopt(IPPROTO_TCP TCP_NODELAY) failed: %s",
				    __func__,
				    strerror(ERRNO));
			}
		}

		/* The "non blocking" property should already be
		 * inherited from the parent socket. Set it for
		 * non-compliant socket implementations. */
#if !defined(__linux__)
		set_non_blocking_mode(so.sock);
#endif

		so.in_use = 0;
		*sp = so;
		return 1;
	}
	return 0;
}


static void
master_thread_run(struct mg_context *ctx)
{
	struct mg_workerTLS tls;
	unsigned int i;
	unsigned int workerthreadcount;

	if (!ctx) {
		return;
	}

	mg_set_thread_name("master");

	/* Increase priority of the master thread */
#if defined(_WIN32)
	SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
#elif defined(USE_MASTER_THREAD_PRIORITY)
	int min_prio = sched_get_priority_min(SCHED_RR);
	int max_prio = sched_get_priority_max(SCHED_RR);
	if ((min_prio >= 0) && (max_prio >= 0)
	    && ((USE_MASTER_THREAD_PRIORITY) <= max_prio)
	    && ((USE_MASTER_THREAD_PRIORITY) >= min_prio)) {
		struct sched_param sched_param = {0};
		sched_param.sched_priority = (USE_MASTER_THREAD_PRIORITY);
		pthread_setschedparam(pthread_self(), SCHED_RR, &sched_param);
	}
#endif

	/* Initialize thread local storage */
#if defined(_WIN32)
	tls.pthread_cond_helper_mutex = CreateEvent(NULL, FALSE, FALSE, NULL);
#endif
	tls.is_master = 1;
	pthread_setspecific(sTlsKey, &tls);

	if (ctx->callbacks.init_thread) {
		/* Callback for the master thread (type 0) */
		tls.user_ptr = ctx->callbacks.init_thread(ctx, 0);
	} else {
		tls.user_ptr = NULL;
	}

	/* Lua background script "start" event */
#if defined(USE_LUA)
	if (ctx->lua_background_state) {
		lua_State *lstate = (lua_State *)ctx->lua_background_state;
		pthread_mutex_lock(&ctx->lua_bg_mutex);

		/* call "start()" in Lua */
		lua_getglobal(lstate, "start");
		if (lua_type(lstate, -1) == LUA_TFUNCTION) {
			int ret = lua_pcall(lstate, /* args */ 0, /* results */ 0, 0);
			if (ret != 0) {
				struct mg_connection fc;
				lua_cry(fake_connection(&fc, ctx),
				        ret,
				        lstate,
				        "lua_background_script",
				        "start");
			}
		} else {
			lua_pop(lstate, 1);
		}

		/* determine if there is a "log()" function in Lua background script */
		lua_getglobal(lstate, "log");
		if (lua_type(lstate, -1) == LUA_TFUNCTION) {
			ctx->lua_bg_log_available = 1;
		}
		lua_pop(lstate, 1);

		pthread_mutex_unlock(&ctx->lua_bg_mutex);
	}
#endif

	/* Workers accept connections themselves (consume_socket): the master
	 * only waits, for the server to drain (it then closes the listening
	 * sockets as soon as no worker uses them any more) and for the stop.
	 * While process groups left by CGI programs are kept, it reaps what has
	 * ended in them every quantum, since nothing signals their end; the
	 * first group kept wakes it (keep_cgi_group_left). */
	(void)pthread_mutex_lock(&ctx->thread_mutex);
	while (STOP_FLAG_IS_ZERO(&ctx->stop_flag)) {
		if (ctx->draining && (ctx->accepting_workers == 0)
		    && (ctx->listening_sockets != NULL)) {
			(void)pthread_mutex_unlock(&ctx->thread_mutex);
			close_all_listening_sockets(ctx);
			(void)pthread_mutex_lock(&ctx->thread_mutex);
			continue;
		}
#if defined(USE_CGI_RELAY) && !defined(_WIN32)
		reap_kept_cgi_groups(ctx);
		if (ctx->cgi_groups_left_count > 0) {
			struct timespec quantum_end;
			clock_gettime(CLOCK_REALTIME, &quantum_end);
			quantum_end.tv_nsec += (long)SOCKET_TIMEOUT_QUANTUM * 1000000L;
			quantum_end.tv_sec += quantum_end.tv_nsec / 1000000000L;
			quantum_end.tv_nsec %= 1000000000L;
			(void)pthread_cond_timedwait(&ctx->sq_empty,
			                             &ctx->thread_mutex,
			                             &quantum_end);
			continue;
		}
#endif
		pthread_cond_wait(&ctx->sq_empty, &ctx->thread_mutex);
	}
	(void)pthread_mutex_unlock(&ctx->thread_mutex);

	/* Here stop_flag is 1 - Initiate shutdown. */
	DEBUG_TRACE("%s", "stopping workers");

	/* Join all worker threads to avoid leaking threads. */
	workerthreadcount = ctx->cfg_worker_threads;
	for (i = 0; i < workerthreadcount; i++) {
		if (ctx->worker_threadids[i] != 0) {
			mg_join_thread(ctx->worker_threadids[i]);
		}
	}

	/* No worker uses the listening sockets now. */
	close_all_listening_sockets(ctx);

#if defined(USE_LUA)
	/* Free Lua state of lua background task */
	if (ctx->lua_background_state) {
		lua_State *lstate = (lua_State *)ctx->lua_background_state;
		ctx->lua_bg_log_available = 0;

		/* call "stop()" in Lua */
		pthread_mutex_lock(&ctx->lua_bg_mutex);
		lua_getglobal(lstate, "stop");
		if (lua_type(lstate, -1) == LUA_TFUNCTION) {
			int ret = lua_pcall(lstate, /* args */ 0, /* results */ 0, 0);
			if (ret != 0) {
				struct mg_connection fc;
				lua_cry(fake_connection(&fc, ctx),
				        ret,
				        lstate,
				        "lua_background_script",
				        "stop");
			}
		}
		lua_close(lstate);

		ctx->lua_background_state = 0;
		pthread_mutex_unlock(&ctx->lua_bg_mutex);
	}
#endif

	DEBUG_TRACE("%s", "exiting");

	/* call exit thread callback */
	if (ctx->callbacks.exit_thread) {
		/* Callback for the master thread (type 0) */
		ctx->callbacks.exit_thread(ctx, 0, tls.user_ptr);
	}

#if defined(_WIN32)
	CloseHandle(tls.pthread_cond_helper_mutex);
#endif
	pthread_setspecific(sTlsKey, NULL);

	/* Signal mg_stop() that we're done.
	 * WARNING: This must be the very last thing this
	 * thread does, as ctx becomes invalid after this line. */
	STOP_FLAG_ASSIGN(&ctx->stop_flag, 2);
}


/* Threads have different return types on Windows and Unix. */
#if defined(_WIN32)
static unsigned __stdcall master_thread(void *thread_func_param)
{
	master_thread_run((struct mg_context *)thread_func_param);
	return 0;
}
#else
static void *
master_thread(void *thread_func_param)
{
#if !defined(__ZEPHYR__)
	struct sigaction sa;

	/* Ignore SIGPIPE */
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &sa, NULL);
#endif

	master_thread_run((struct mg_context *)thread_func_param);
	return NULL;
}
#endif /* _WIN32 */


static void
free_context(struct mg_context *ctx)
{
	int i;
	struct mg_handler_info *tmp_rh;

	if (ctx == NULL) {
		return;
	}

	/* Call user callback */
	if (ctx->callbacks.exit_context) {
		ctx->callbacks.exit_context(ctx);
	}

	/* All threads exited, no sync is needed. Destroy thread mutex and
	 * condvars
	 */
	(void)pthread_mutex_destroy(&ctx->thread_mutex);

#if defined(ALTERNATIVE_QUEUE)
	mg_free(ctx->client_socks);
	if (ctx->client_wait_events != NULL) {
		for (i = 0; (unsigned)i < ctx->cfg_worker_threads; i++) {
			event_destroy(ctx->client_wait_events[i]);
		}
		mg_free(ctx->client_wait_events);
	}
#else
	(void)pthread_cond_destroy(&ctx->sq_empty);
	(void)pthread_cond_destroy(&ctx->sq_full);
	mg_free(ctx->squeue);
#endif

	/* Destroy other context global data structures mutex */
	(void)pthread_mutex_destroy(&ctx->nonce_mutex);

#if defined(USE_LUA)
	(void)pthread_mutex_destroy(&ctx->lua_bg_mutex);
#endif

	/* Deallocate config parameters */
	for (i = 0; i < NUM_OPTIONS; i++) {
		if (ctx->dd.config[i] != NULL) {
#if defined(_MSC_VER)
#pragma warning(suppress : 6001)
#endif
			mg_free(ctx->dd.config[i]);
		}
	}

	/* Deallocate request handlers */
	while (ctx->dd.handlers) {
		tmp_rh = ctx->dd.handlers;
		ctx->dd.handlers = tmp_rh->next;
		mg_free(tmp_rh->uri);
		mg_free(tmp_rh);
	}

#if defined(USE_MBEDTLS)
	if (ctx->dd.ssl_ctx != NULL) {
		mbed_sslctx_uninit(ctx->dd.ssl_ctx);
		mg_free(ctx->dd.ssl_ctx);
		ctx->dd.ssl_ctx = NULL;
	}

#elif !defined(NO_SSL)
	/* Deallocate SSL context */
	if (ctx->dd.ssl_ctx != NULL) {
		void *ssl_ctx = (void *)ctx->dd.ssl_ctx;
		int callback_ret =
		    (ctx->callbacks.external_ssl_ctx == NULL)
		        ? 0
		        : (ctx->callbacks.external_ssl_ctx(&ssl_ctx, ctx->user_data));

		if (callback_ret == 0) {
			SSL_CTX_free(ctx->dd.ssl_ctx);
		}
		/* else: ignore error and ommit SSL_CTX_free in case
		 * callback_ret is 1 */
	}
#endif /* !NO_SSL */

	if (ctx->wakeup_socket != INVALID_SOCKET) {
		closesocket(ctx->wakeup_socket);
	}

	/* Deallocate worker thread ID array */
	mg_free(ctx->worker_threadids);

	/* Deallocate worker thread ID array */
	mg_free(ctx->worker_connections);

	/* deallocate system name string */
	mg_free(ctx->systemName);

	/* Deallocate context itself */
	mg_free(ctx);
}


/* Wakes every thread that waits for the server to drain or stop: the
 * worker polling the listening sockets through the wake-up socket (whose
 * datagram nobody reads: it stays readable), the other idle workers and the
 * master through their condition variables. */
static void
wake_waiting_threads(struct mg_context *ctx)
{
	if (ctx->wakeup_socket != INVALID_SOCKET) {
		(void)send(ctx->wakeup_socket, "w", 1, 0);
	}
	(void)pthread_mutex_lock(&ctx->thread_mutex);
	pthread_cond_broadcast(&ctx->sq_full);
	pthread_cond_broadcast(&ctx->sq_empty);
	(void)pthread_mutex_unlock(&ctx->thread_mutex);
}


/* A loopback UDP socket connected to itself: a datagram sent on it makes
 * it readable.  Unlike a pipe it can be polled on every platform. */
static SOCKET
open_wakeup_socket(void)
{
	struct sockaddr_in sin;
	socklen_t len = sizeof(sin);
	SOCKET sock = socket(AF_INET, SOCK_DGRAM, 0);

	if (sock == INVALID_SOCKET) {
		return INVALID_SOCKET;
	}
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if ((bind(sock, (struct sockaddr *)&sin, sizeof(sin)) != 0)
	    || (getsockname(sock, (struct sockaddr *)&sin, &len) != 0)
	    || (connect(sock, (struct sockaddr *)&sin, sizeof(sin)) != 0)) {
		closesocket(sock);
		return INVALID_SOCKET;
	}
	set_close_on_exec(sock, NULL, NULL);
	set_non_blocking_mode(sock);
	return sock;
}


CIVETWEB_API void
mg_stop_gracefully(struct mg_context *ctx, unsigned grace_ms)
{
	uint64_t deadline;

	if (!ctx || (ctx->masterthreadid == 0)) {
		return;
	}

	ctx->draining = 1;
	wake_waiting_threads(ctx);

	deadline = mg_get_current_time_ns() + (uint64_t)grace_ms * 1000000u;
	while ((ctx->requests_in_progress > 0)
	       && (mg_get_current_time_ns() < deadline)) {
		mg_sleep(1);
	}
	mg_stop(ctx);
}


CIVETWEB_API void
mg_stop(struct mg_context *ctx)
{
	pthread_t mt;
	unsigned int i;
	if (!ctx) {
		return;
	}

	/* We don't use a lock here. Calling mg_stop with the same ctx from
	 * two threads is not allowed. */
	mt = ctx->masterthreadid;
	if (mt == 0) {
		return;
	}

	ctx->masterthreadid = 0;

	/* Set stop flag, so all threads know they have to exit. */
	STOP_FLAG_ASSIGN(&ctx->stop_flag, 1);
	wake_waiting_threads(ctx);

#if !defined(NO_CGI)
	/* A worker waiting for a CGI program reads its pipe without looking at
	 * the stop flag: end the programs so that the pipes close. */
	(void)pthread_mutex_lock(&ctx->thread_mutex);
	for (i = 0; i < ctx->cfg_worker_threads; i++) {
		if (ctx->worker_connections[i].cgi_pid != 0) {
			end_cgi_program(ctx->worker_connections[i].cgi_pid);
		}
	}
	(void)pthread_mutex_unlock(&ctx->thread_mutex);
#endif

	/* Join timer thread */
#if defined(USE_TIMERS)
	timers_exit(ctx);
#endif

	/* The master thread ends after all workers have. */
	mg_join_thread(mt);

#if defined(USE_CGI_RELAY) && !defined(_WIN32)
	end_cgi_groups_left(ctx);
#endif

	/* Close remaining Lua states */
#if defined(USE_LUA)
	lua_ctx_exit(ctx);
#endif

	/* Free memory */
	free_context(ctx);
}
