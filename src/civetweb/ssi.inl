/* Server-side includes: the pages whose names match ssi_pattern, with their
 * #include, #exec and #echo tags carried out.  CivetWeb includes this file
 * in place of its own SSI code (its USE_SSI_PAGES hook), so everything here
 * sees the library's internals; the tags and their forms are the library's.
 *
 * An include puts into the page only what the page's visitor could request:
 * the file's path is cleaned up as a request's is and may not climb above
 * the document folder, and no hidden file (a password file), no CGI
 * program's text and nothing of a password-protected folder other than the
 * page's own goes in.  A refused include inserts nothing and logs one line;
 * the rest of the page is still sent.  Includes nest six pages deep: the
 * first include past that logs one line and ends the whole page there,
 * rather than every branch of a page that includes itself several times
 * logging its own line.  A HEAD gets the page's header fields and nothing
 * of the page.
 */

/* Returns 0 when the page has been sent, -1 when an include went past the
 * depth limit (the pages including it stop there too). */
static int
send_ssi_file(struct mg_connection *, const char *, struct mg_file *, int);

/* Whether the path, taken from the document folder, climbs above it.  A
 * segment of two dots or more and blanks alone counts as "..": Windows may
 * read it so. */
static int
ssi_path_climbs_above(const char *path)
{
	int depth = 0;
	size_t len, i, dots;

	while (*path != '\0') {
		len = strcspn(path, "/\\");
		for (i = dots = 0; (i < len) && ((path[i] == '.') || (path[i] == ' '));
		     i++) {
			dots += (path[i] == '.');
		}
		if ((i == len) && (dots > 1)) {
			if (--depth < 0) {
				return 1;
			}
		} else if (i < len) {
			depth++;
		}
		path += len;
		if (*path != '\0') {
			path++;
		}
	}
	return 0;
}


/* Why the file at path may not be put into the page ssi, or NULL when it
 * may: an include obeys the rules a request does.  A request for a file in
 * a password-protected folder is let in only with a login for that folder,
 * which the page's own request had when the page is in the same folder.
 * "" when the reason has been logged already. */
static const char *
ssi_include_refusal(struct mg_connection *conn, const char *ssi, const char *path)
{
	struct mg_file auth = STRUCT_FILE_INITIALIZER;
	const char *page_end = strrchr(ssi, '/'), *path_end = strrchr(path, '/');
	int protected_folder;

	if (must_hide_file(conn, path)) {
		return "a hidden file";
	}
	if (extention_matches_script(conn, path)) {
		return "a CGI program";
	}
	/* A global password file guards every request, the page's among them. */
	if (conn->dom_ctx->config[GLOBAL_PASSWORDS_FILE] != NULL) {
		return NULL;
	}
	protected_folder = open_auth_file(conn, path, &auth);
	if (protected_folder > 0) {
		(void)mg_fclose(&auth.access);
	} else if (protected_folder < 0) {
		return ""; /* the password file that cannot be read is named */
	}
	if ((protected_folder != 0)
	    && ((page_end == NULL) || (path_end == NULL)
	        || (page_end - ssi != path_end - path)
	        || (memcmp(ssi, path, (size_t)(page_end - ssi)) != 0))) {
		return "in a password-protected folder";
	}
	return NULL;
}


/* Returns -1 when an included page stopped at the depth limit (see
 * send_ssi_file), 0 otherwise. */
static int
do_ssi_include(struct mg_connection *conn,
               const char *ssi,
               char *tag,
               int include_level)
{
	char file_name[MG_BUF_LEN], path[UTF8_PATH_MAX], *p;
	struct mg_file file = STRUCT_FILE_INITIALIZER;
	const char *root, *refusal = NULL;
	char *in_root = NULL;
	size_t len, root_len;
	int truncated = 0, result = 0;

	if ((conn == NULL) || (conn->dom_ctx->config[DOCUMENT_ROOT] == NULL)) {
		return 0;
	}
	root = conn->dom_ctx->config[DOCUMENT_ROOT];
	root_len = strlen(root);

	/* sscanf() is safe here, since send_ssi_file() also uses buffer
	 * of size MG_BUF_LEN to get the tag. So strlen(tag) is
	 * always < MG_BUF_LEN. */
	if (sscanf(tag, " virtual=\"%511[^\"]\"", file_name) == 1) {
		/* File name is relative to the webserver root */
		file_name[511] = 0;
		(void)mg_snprintf(conn,
		                  &truncated,
		                  path,
		                  sizeof(path),
		                  "%s/%s",
		                  root,
		                  file_name);
		in_root = path + root_len;

	} else if (sscanf(tag, " abspath=\"%511[^\"]\"", file_name) == 1) {
		/* File name is relative to the webserver working directory
		 * or it is absolute system path */
		file_name[511] = 0;
		(void)
		    mg_snprintf(conn, &truncated, path, sizeof(path), "%s", file_name);
#if defined(_WIN32)
		/* One separator, as the rules for paths expect. */
		for (p = path; *p != '\0'; p++) {
			if (*p == '\\') {
				*p = '/';
			}
		}
#endif

	} else if ((sscanf(tag, " file=\"%511[^\"]\"", file_name) == 1)
	           || (sscanf(tag, " \"%511[^\"]\"", file_name) == 1)) {
		/* File name is relative to the current document */
		file_name[511] = 0;
		(void)mg_snprintf(conn, &truncated, path, sizeof(path), "%s", ssi);

		if (!truncated) {
			if ((p = strrchr(path, '/')) != NULL) {
				p[1] = '\0';
			}
			len = strlen(path);
			(void)mg_snprintf(conn,
			                  &truncated,
			                  path + len,
			                  sizeof(path) - len,
			                  "%s",
			                  file_name);
		}
		if ((strncmp(ssi, root, root_len) == 0) && (ssi[root_len] == '/')) {
			in_root = path + root_len;
		} else {
			refusal = "the page is outside the document folder";
		}

	} else {
		mg_cry_internal(conn, "Bad SSI #include: [%s]", tag);
		return 0;
	}

	if (truncated) {
		mg_cry_internal(conn, "SSI #include path length overflow: [%s]", tag);
		return 0;
	}

	/* virtual= and file= name a path within the document folder, made
	 * plain as a request's path is. */
	if (in_root != NULL) {
		if (ssi_path_climbs_above(in_root)) {
			refusal = "outside the document folder";
		} else {
			remove_dot_segments(in_root);
		}
	}
	if (refusal == NULL) {
		refusal = ssi_include_refusal(conn, ssi, path);
	}
	if (refusal != NULL) {
		if (*refusal != '\0') {
			mg_cry_internal(conn, "Refused SSI #include: [%s]: %s", tag, refusal);
		}
		return 0;
	}

	if (!mg_fopen(conn, path, MG_FOPEN_MODE_READ, &file)) {
		mg_cry_internal(conn,
		                "Cannot open SSI #include: [%s]: fopen(%s): %s",
		                tag,
		                path,
		                strerror(ERRNO));
	} else {
		if (match_prefix_strlen(conn->dom_ctx->config[SSI_EXTENSIONS], path)
		    > 0) {
			result = send_ssi_file(conn, path, &file, include_level + 1);
		} else {
			send_file_data(conn, &file, 0, INT64_MAX, 0); /* send static file */
		}
		(void)mg_fclose(&file.access); /* Ignore errors for readonly files */
	}
	return result;
}


#if !defined(NO_POPEN)
static void
do_ssi_exec(struct mg_connection *conn, char *tag)
{
	char cmd[1024] = "";

	if (sscanf(tag, " \"%1023[^\"]\"", cmd) != 1) {
		mg_cry_internal(conn, "Bad SSI #exec: [%s]", tag);
	} else {
		cmd[1023] = 0;
		relay_ssi_command(conn, cmd);
	}
}
#endif /* !NO_POPEN */


static int
mg_fgetc(struct mg_file *filep)
{
	if (filep == NULL) {
		return EOF;
	}

	if (filep->access.fp != NULL) {
		return fgetc(filep->access.fp);
	} else {
		return EOF;
	}
}


/* Sends the page at path, open in filep, with its SSI tags carried out.
 * Returns 0 when it has been sent, or -1 when an include went past the depth
 * limit: the pages including it stop there too, so that a page including
 * itself several times logs one line instead of one for each of the
 * exponentially many ways down to the limit. */
static int
send_ssi_file(struct mg_connection *conn,
              const char *path,
              struct mg_file *filep,
              int include_level)
{
	char buf[MG_BUF_LEN];
	int ch, len, in_tag, in_ssi_tag;

	if (include_level > 10) {
		mg_cry_internal(conn, "SSI #include level is too deep (%s)", path);
		return -1;
	}

	in_tag = in_ssi_tag = len = 0;

	/* Read file, byte by byte, and look for SSI include tags */
	while ((ch = mg_fgetc(filep)) != EOF) {

		if (in_tag) {
			/* We are in a tag, either SSI tag or html tag */

			if (ch == '>') {
				/* Tag is closing */
				buf[len++] = '>';

				if (in_ssi_tag) {
					/* Handle SSI tag */
					buf[len] = 0;

					if ((len > 12) && !memcmp(buf + 5, "include", 7)) {
						if (do_ssi_include(
						        conn, path, buf + 12, include_level + 1)
						    < 0) {
							return -1;
						}
#if !defined(NO_POPEN)
					} else if ((len > 9) && !memcmp(buf + 5, "exec", 4)) {
						do_ssi_exec(conn, buf + 9);
#endif /* !NO_POPEN */
					} else {
						mg_cry_internal(conn,
						                "%s: unknown SSI "
						                "command: \"%s\"",
						                path,
						                buf);
					}
					len = 0;
					in_ssi_tag = in_tag = 0;

				} else {
					/* Not an SSI tag */
					/* Flush buffer */
					(void)mg_write(conn, buf, (size_t)len);
					len = 0;
					in_tag = 0;
				}

			} else {
				/* Tag is still open */
				buf[len++] = (char)(ch & 0xff);

				if ((len == 5) && !memcmp(buf, "<!--#", 5)) {
					/* All SSI tags start with <!--# */
					in_ssi_tag = 1;
				}

				if ((len + 2) > (int)sizeof(buf)) {
					/* Tag to long for buffer */
					mg_cry_internal(conn, "%s: tag is too large", path);
					return 0;
				}
			}

		} else {

			/* We are not in a tag yet. */
			if (ch == '<') {
				/* Tag is opening */
				in_tag = 1;

				if (len > 0) {
					/* Flush current buffer.
					 * Buffer is filled with "len" bytes. */
					(void)mg_write(conn, buf, (size_t)len);
				}
				/* Store the < */
				len = 1;
				buf[0] = '<';

			} else {
				/* No Tag */
				/* Add data to buffer */
				buf[len++] = (char)(ch & 0xff);
				/* Flush if buffer is full */
				if (len == (int)sizeof(buf)) {
					mg_write(conn, buf, (size_t)len);
					len = 0;
				}
			}
		}
	}

	/* Send the rest of buffered data */
	if (len > 0) {
		mg_write(conn, buf, (size_t)len);
	}
	return 0;
}


static void
handle_ssi_file_request(struct mg_connection *conn,
                        const char *path,
                        struct mg_file *filep)
{
	char date[64];
	time_t curtime = time(NULL);

	if ((conn == NULL) || (path == NULL) || (filep == NULL)) {
		return;
	}

	if (!mg_fopen(conn, path, MG_FOPEN_MODE_READ, filep)) {
		/* File exists (precondition for calling this function),
		 * but can not be opened by the server. */
		mg_send_http_error(conn,
		                   500,
		                   "Error: Cannot read file\nfopen(%s): %s",
		                   path,
		                   strerror(ERRNO));
	} else {
		/* Set "must_close" for HTTP/1.x, since we do not know the
		 * content length */
		conn->must_close = 1;
		gmt_time_string(date, sizeof(date), &curtime);

		/* 200 OK response */
		mg_response_header_start(conn, 200);
		send_no_cache_header(conn);
		send_additional_header(conn);
		send_cors_header(conn);
		mg_response_header_add(conn, "Content-Type", "text/html", -1);
		mg_response_header_send(conn);

		/* Header sent, now send body */
		if (!request_is_head(conn)) {
			(void)send_ssi_file(conn, path, filep, 0);
		}
		(void)mg_fclose(&filep->access); /* Ignore errors for readonly files */
	}
}
