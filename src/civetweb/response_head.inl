/* Sending a reply's head: the status line, the header fields the library
 * collected with mg_response_header_add, Date and Connection when they are
 * missing, and the empty line.  CivetWeb includes this file in place of its
 * own mg_response_header_send (its USE_RESPONSE_HEAD hook), so everything
 * here sees the library's internals.
 *
 * The library sent every line with a write of its own, about ten system
 * calls and as many segments for a static file: the largest share of its
 * cost per request on a small file.  Here the head is put together in one
 * block (on the stack, on the heap when the fields are long) and written
 * once; a small file may come in the same write (send_response_header's
 * body), one segment for the whole reply.  The bytes are the library's but
 * for the version: every status line names HTTP/1.1, the server's own
 * (RFC 9110, 6.2), where the library repeated whatever the request line
 * said ("HTTP/3 505", "HTTP/http/1.1 400", and "HTTP/1.0 400" for a head it
 * could not read).  Whether a connection may be kept still follows the
 * request's version.
 *
 * As the library's does, sending the head frees the collected fields and
 * returns -4 when the head could not be sent.
 */

#if defined(NO_RESPONSE_BUFFERING)
#error "the reply's head is sent from the fields the library collected"
#endif

/* The version every status line names. */
#define RESPONSE_HTTP_VERSION "1.1"


/* mg_response_header_send, with body_len bytes of body (a small file)
 * sent in the same write as the head; body may be NULL when body_len is 0.
 * Returns 0, or the library's negative codes (-5: out of memory). */
static int
send_response_header(struct mg_connection *conn,
                     const char *body,
                     size_t body_len)
{
	int i;
	int has_date = 0;
	int has_connection = 0;
	int status_code;
	const char *status_txt;
	char local_block[MG_BUF_LEN];
	char *block = local_block;
	/* The status line's frame, Date, Connection, the empty line, the body */
	size_t block_size = 128 + body_len;
	size_t used;
	int ret = 0;

	if (conn == NULL) {
		/* Parameter error */
		return -1;
	}
	if ((conn->connection_type != CONNECTION_TYPE_REQUEST)
	    || (conn->protocol_type == PROTOCOL_TYPE_WEBSOCKET)) {
		/* Only allowed in server context */
		return -2;
	}
	if (conn->request_state != 1) {
		/* only allowed if mg_response_header_start has been called before */
		return -3;
	}

	/* State: 2 */
	conn->request_state = 2;

#if defined(USE_HTTP2)
	if (conn->protocol_type == PROTOCOL_TYPE_HTTP2) {
		ret = http2_send_response_headers(conn);
		free_buffered_response_header_list(conn);
		return (ret ? 0 : -4);
	}
#endif

	status_code = conn->status_code;
	if ((status_code < 100) || (status_code > 999)) {
		/* Set invalid status code to "500 Internal Server Error" */
		status_code = 500;
	}
	/* mg_get_response_code_text will never return NULL */
	status_txt = mg_get_response_code_text(conn, conn->status_code);
	block_size += strlen(RESPONSE_HTTP_VERSION) + strlen(status_txt)
	              + strlen(suggest_connection_header(conn));
	for (i = 0; i < conn->response_info.num_headers; i++) {
		block_size += strlen(conn->response_info.http_headers[i].name)
		              + strlen(conn->response_info.http_headers[i].value) + 4;
	}
	if (block_size > sizeof(local_block)) {
		block = (char *)mg_malloc_ctx(block_size, conn->phys_ctx);
		if (block == NULL) {
			free_buffered_response_header_list(conn);
			return -5;
		}
	}

	mg_snprintf(conn,
	            NULL, /* block_size leaves room for everything */
	            block,
	            block_size,
	            "HTTP/%s %i %s\r\n",
	            RESPONSE_HTTP_VERSION,
	            status_code,
	            status_txt);
	used = strlen(block);
	for (i = 0; i < conn->response_info.num_headers; i++) {
		mg_snprintf(conn,
		            NULL,
		            block + used,
		            block_size - used,
		            "%s: %s\r\n",
		            conn->response_info.http_headers[i].name,
		            conn->response_info.http_headers[i].value);
		used += strlen(block + used);

		/* Check for some special headers */
		if (!mg_strcasecmp("Date", conn->response_info.http_headers[i].name)) {
			has_date = 1;
		}
		if (!mg_strcasecmp("Connection",
		                   conn->response_info.http_headers[i].name)) {
			has_connection = 1;
		}
	}
	if (!has_date) {
		time_t curtime = time(NULL);
		char date[64];
		gmt_time_string(date, sizeof(date), &curtime);
		mg_snprintf(
		    conn, NULL, block + used, block_size - used, "Date: %s\r\n", date);
		used += strlen(block + used);
	}
	if (!has_connection) {
		mg_snprintf(conn,
		            NULL,
		            block + used,
		            block_size - used,
		            "Connection: %s\r\n",
		            suggest_connection_header(conn));
		used += strlen(block + used);
	}
	memcpy(block + used, "\r\n", 2);
	used += 2;
	if (body_len > 0) {
		memcpy(block + used, body, body_len);
		used += body_len;
	}

	if (mg_write(conn, block, used) != (int)used) {
		/* Network sending failed */
		ret = -4;
	}
	if (block != local_block) {
		mg_free(block);
	}
	conn->request_state = 3;
	free_buffered_response_header_list(conn);
	return ret;
}


/* Send http response
 * Parameters:
 *   conn: Current connection handle.
 * Return:
 *   0:    ok
 *  -1:    parameter error
 *  -2:    invalid connection type
 *  -3:    invalid connection status
 *  -4:    network send failed
 *  -5:    out of memory
 */
int
mg_response_header_send(struct mg_connection *conn)
{
	return send_response_header(conn, NULL, 0);
}
