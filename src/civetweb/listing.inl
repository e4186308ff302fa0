/* The folder listing: the page CivetWeb answers for a folder without an
 * index file.  CivetWeb includes this file in place of its own listing code
 * (its USE_LISTING_PAGE hook), so everything here sees the library's
 * internals; the page's form (columns, sort links, sizes) is the library's.
 *
 * What differs is the cost of a page.  The library wrote each row with a
 * printf and a send of its own and looked up each entry's status by its
 * full path, with local time read afresh (and the time zone file with it)
 * for every row.  Here the rows are formatted by hand into one batch,
 * which holds the page of a folder of some hundreds of files and goes out
 * in as few writes as it fills; each entry's status is read relative to the
 * open folder (fstatat), and a modification time shared by consecutive
 * entries is formatted once.  A folder of 20,000 files is still listed
 * whole: the batch is written and refilled, it does not grow.  A HEAD gets
 * the page's header fields and no page (the library's listing sent a HEAD
 * the whole page).
 */

/* Return 0 on success, non-zero if an error occurs. */

/* A listing's page is collected in a batch and written when it is full,
 * rather than with one write per row.  The batch is as large as the page of
 * a folder of about five hundred files, so that most pages go out in one or
 * two writes: every write to a socket wakes the client and costs the
 * kernel's transmit path once more.  It lives on the heap; should that be
 * short, a batch of MG_BUF_LEN on the stack serves instead. */
#define DIR_LISTING_BATCH_SIZE (64 * 1024)

struct dir_listing_batch {
	char *text;
	size_t size;
	size_t used;
	/* The last modification time formatted, and its text: the entries of a
	 * folder often share it (files unpacked or copied together), and local
	 * time costs a look at the time zone for every conversion. */
	int has_mod_text;
	time_t mod_time;
	char mod_text[64];
};


static void
flush_dir_listing_batch(struct mg_connection *conn,
                        struct dir_listing_batch *batch)
{
	if (batch->used > 0) {
		mg_write(conn, batch->text, batch->used);
		batch->used = 0;
	}
}


/* Appends len bytes of text to the batch, writing the batch out first when
 * they do not fit; text longer than a whole batch is written on its own. */
static void
append_to_dir_listing_batch(struct mg_connection *conn,
                            struct dir_listing_batch *batch,
                            const char *text,
                            size_t len)
{
	if (len > batch->size - batch->used) {
		flush_dir_listing_batch(conn, batch);
	}
	if (len > batch->size) {
		mg_write(conn, text, len);
	} else {
		memcpy(batch->text + batch->used, text, len);
		batch->used += len;
	}
}

#define APPEND_LITERAL_TO_BATCH(conn, batch, literal)                          \
	append_to_dir_listing_batch((conn), (batch), (literal), sizeof(literal) - 1)


/* Listing rows are put together with memcpy rather than printf: with a
 * thousand rows, formatting them through vsnprintf cost more than all else
 * the listing does.  The text is the same as "%d", "%02d" and "%s" give. */

/* Writes value (at least 0) in decimal at out, at least min_digits digits
 * with leading zeros; returns the end of what it wrote. */
static char *
append_decimal(char *out, uint64_t value, int min_digits)
{
	char digits[20];
	int n = 0;

	do {
		digits[n++] = (char)('0' + (value % 10));
		value /= 10;
	} while ((value > 0) || (n < min_digits));
	while (n > 0) {
		*out++ = digits[--n];
	}
	return out;
}


static char *
append_text(char *out, const char *text, size_t len)
{
	memcpy(out, text, len);
	return out + len;
}

#define APPEND_LITERAL(out, literal)                                           \
	append_text((out), (literal), sizeof(literal) - 1)


static int
print_dir_entry(struct mg_connection *conn,
                struct de *de,
                struct dir_listing_batch *batch)
{
	static const char *const month_names[12] = {"Jan",
	                                            "Feb",
	                                            "Mar",
	                                            "Apr",
	                                            "May",
	                                            "Jun",
	                                            "Jul",
	                                            "Aug",
	                                            "Sep",
	                                            "Oct",
	                                            "Nov",
	                                            "Dec"};
	size_t namesize, escsize, i;
	char *href, *esc, *p, *mod;
	char size[64];
	/* Room to encode and escape a name of up to 127 bytes (340 with nothing
	 * to escape) without the heap: a listing does it for every entry. */
	char href_on_stack[1024];
	size_t row_size;
	struct tm *tm;
#if !defined(_WIN32)
	struct tm tm_storage;
#endif

	/* Estimate worst case size for encoding and escaping */
	namesize = strlen(de->file_name) + 1;
	escsize = de->file_name[strcspn(de->file_name, "&<>")] ? namesize * 5 : 0;
	if (namesize * 3 + escsize <= sizeof(href_on_stack)) {
		href = href_on_stack;
	} else if ((href = (char *)mg_malloc(namesize * 3 + escsize)) == NULL) {
		return -1;
	}
	mg_url_encode(de->file_name, href, namesize * 3);
	esc = NULL;
	if (escsize > 0) {
		/* HTML escaping needed */
		esc = href + namesize * 3;
		for (i = 0, p = esc; de->file_name[i]; i++, p += strlen(p)) {
			mg_strlcpy(p, de->file_name + i, 2);
			if (*p == '&') {
				strcpy(p, "&amp;");
			} else if (*p == '<') {
				strcpy(p, "&lt;");
			} else if (*p == '>') {
				strcpy(p, "&gt;");
			}
		}
	}

	if (de->file.is_directory) {
		mg_snprintf(conn,
		            NULL, /* Buffer is big enough */
		            size,
		            sizeof(size),
		            "%s",
		            "[DIRECTORY]");
	} else {
		/* We use (signed) cast below because MSVC 6 compiler cannot
		 * convert unsigned __int64 to double. Sigh. */
		if (de->file.size < 1024) {
			*append_decimal(size, de->file.size, 1) = '\0';
		} else if (de->file.size < 0x100000) {
			mg_snprintf(conn,
			            NULL, /* Buffer is big enough */
			            size,
			            sizeof(size),
			            "%.1fk",
			            (double)de->file.size / 1024.0);
		} else if (de->file.size < 0x40000000) {
			mg_snprintf(conn,
			            NULL, /* Buffer is big enough */
			            size,
			            sizeof(size),
			            "%.1fM",
			            (double)de->file.size / 1048576);
		} else {
			mg_snprintf(conn,
			            NULL, /* Buffer is big enough */
			            size,
			            sizeof(size),
			            "%.1fG",
			            (double)de->file.size / 1073741824);
		}
	}

	/* Note: mg_snprintf will not cause a buffer overflow above.
	 * So, string truncation checks are not required here. */

	mod = batch->mod_text;
	if (!batch->has_mod_text || (batch->mod_time != de->file.last_modified)) {
		/* "%d-%b-%Y %H:%M" by hand: localtime() and strftime() make glibc
		 * re-read /etc/localtime for every row while TZ is unset, and
		 * localtime() shares one buffer between the worker threads. */
#if defined(_WIN32)
		tm = localtime(&de->file.last_modified); /* thread-local on Windows */
#else
		tm = localtime_r(&de->file.last_modified, &tm_storage);
#endif
		if ((tm != NULL) && (tm->tm_year >= -1900)) {
			p = append_decimal(mod, (uint64_t)tm->tm_mday, 2);
			*p++ = '-';
			p = append_text(p, month_names[tm->tm_mon], 3);
			*p++ = '-';
			p = append_decimal(p, (uint64_t)(tm->tm_year + 1900), 1);
			*p++ = ' ';
			p = append_decimal(p, (uint64_t)tm->tm_hour, 2);
			*p++ = ':';
			p = append_decimal(p, (uint64_t)tm->tm_min, 2);
			*p = '\0';
		} else if (tm != NULL) {
			mg_snprintf(conn,
			            NULL, /* Buffer is big enough */
			            mod,
			            sizeof(batch->mod_text),
			            "%02d-%s-%d %02d:%02d",
			            tm->tm_mday,
			            month_names[tm->tm_mon],
			            tm->tm_year + 1900,
			            tm->tm_hour,
			            tm->tm_min);
		} else {
			mg_strlcpy(mod, "01-Jan-1970 00:00", sizeof(batch->mod_text));
			mod[sizeof(batch->mod_text) - 1] = '\0';
		}
		batch->mod_time = de->file.last_modified;
		batch->has_mod_text = 1;
	}

#define DIR_ENTRY_ROW_FORMAT                                                   \
	"<tr><td><a href=\"%s%s\">%s%s</a></td>"                                   \
	"<td>&nbsp;%s</td><td>&nbsp;&nbsp;%s</td></tr>\n"
	/* Into the batch, written out first when the row does not fit; a row
	 * longer than a whole batch is written on its own. */
	row_size = sizeof(DIR_ENTRY_ROW_FORMAT) + strlen(href)
	           + 2 * strlen(esc ? esc : de->file_name) + strlen(mod)
	           + strlen(size);
	if (row_size > batch->size - batch->used) {
		flush_dir_listing_batch(conn, batch);
	}
	if (row_size > batch->size) {
		mg_printf(conn,
		          DIR_ENTRY_ROW_FORMAT,
		          href,
		          de->file.is_directory ? "/" : "",
		          esc ? esc : de->file_name,
		          de->file.is_directory ? "/" : "",
		          mod,
		          size);
	} else {
		/* row_size leaves room for the whole row */
		const char *name = esc ? esc : de->file_name;
		p = batch->text + batch->used;
		p = APPEND_LITERAL(p, "<tr><td><a href=\"");
		p = append_text(p, href, strlen(href));
		if (de->file.is_directory) {
			*p++ = '/';
		}
		p = APPEND_LITERAL(p, "\">");
		p = append_text(p, name, strlen(name));
		if (de->file.is_directory) {
			*p++ = '/';
		}
		p = APPEND_LITERAL(p, "</a></td><td>&nbsp;");
		p = append_text(p, mod, strlen(mod));
		p = APPEND_LITERAL(p, "</td><td>&nbsp;&nbsp;");
		p = append_text(p, size, strlen(size));
		p = APPEND_LITERAL(p, "</td></tr>\n");
		batch->used = (size_t)(p - batch->text);
	}
#undef DIR_ENTRY_ROW_FORMAT
	if (href != href_on_stack) {
		mg_free(href);
	}
	return 0;
}


/* Orders the entries for the listing: folders first, then by the column
 * the query string names ("n", "d" or "s", then "d" for descending), and
 * by name among entries of the same size or date.  arg is the query
 * string. */
static int
compare_dir_entries(const void *p1, const void *p2, void *arg)
{
	const char *query_string = (const char *)(arg != NULL ? arg : "");
	if (p1 && p2) {
		const struct de *a = (const struct de *)p1, *b = (const struct de *)p2;
		int cmp_result = 0;

		if ((query_string == NULL) || (query_string[0] == '\0')) {
			query_string = "n";
		}

		/* Sort Directories vs Files */
		if (a->file.is_directory && !b->file.is_directory) {
			return -1; /* Always put directories on top */
		} else if (!a->file.is_directory && b->file.is_directory) {
			return 1; /* Always put directories on top */
		}

		/* Sort by size or date */
		if (*query_string == 's') {
			cmp_result = (a->file.size == b->file.size)
			                 ? 0
			                 : ((a->file.size > b->file.size) ? 1 : -1);
		} else if (*query_string == 'd') {
			cmp_result =
			    (a->file.last_modified == b->file.last_modified)
			        ? 0
			        : ((a->file.last_modified > b->file.last_modified) ? 1
			                                                           : -1);
		}

		/* By name, also among files of the same size or date */
		if (cmp_result == 0) {
			cmp_result = strcmp(a->file_name, b->file_name);
		}

		/* For descending order, invert result */
		return (query_string[1] == 'd') ? -cmp_result : cmp_result;
	}
	return 0;
}


static int
must_hide_file(struct mg_connection *conn, const char *path)
{
	if (conn && conn->dom_ctx) {
		const char *pw_pattern = "**" PASSWORDS_FILE_NAME "$";
		const char *pattern = conn->dom_ctx->config[HIDE_FILES];
		return (match_prefix_strlen(pw_pattern, path) > 0)
		       || (match_prefix_strlen(pattern, path) > 0);
	}
	return 0;
}


#if !defined(NO_FILESYSTEMS)
/* Fills *filep for the entry name of the open folder dirp, whose whole path
 * is path.  Returns 1 on success, 0 if the entry cannot be looked at.
 * Outside Windows the entry is looked up in its folder, not along its whole
 * path again: a listing does this for every entry. */
static int
stat_listed_entry(struct mg_connection *conn,
                  DIR *dirp,
                  const char *name,
                  const char *path,
                  struct mg_file_stat *filep)
{
#if defined(_WIN32)
	(void)dirp;
	(void)name;
	return mg_stat(conn, path, filep);
#else
	struct stat st;

	(void)conn;
	(void)path;
	memset(filep, 0, sizeof(*filep));
	if (fstatat(dirfd(dirp), name, &st, 0) != 0) {
		return 0;
	}
	filep->size = (uint64_t)(st.st_size);
	filep->last_modified = st.st_mtime;
	filep->is_directory = S_ISDIR(st.st_mode);
	return 1;
#endif
}


static int
scan_directory(struct mg_connection *conn,
               const char *dir,
               void *data,
               int (*cb)(struct de *, void *))
{
	char path[UTF8_PATH_MAX];
	struct dirent *dp;
	DIR *dirp;
	struct de de;
	int truncated;
	size_t dir_len = strlen(dir), name_len;

	if ((dirp = mg_opendir(conn, dir)) == NULL) {
		return 0;
	} else {
		/* Each entry's path is dir, "/" and its name: the first two are
		 * copied once, not formatted again for every entry.  A dir too long
		 * for that leaves every entry's path cut, as it did before. */
		if (dir_len + 1 < sizeof(path)) {
			memcpy(path, dir, dir_len);
			path[dir_len] = '/';
		}

		while ((dp = mg_readdir(dirp)) != NULL) {
			/* Do not show current dir and hidden files */
			if (!strcmp(dp->d_name, ".") || !strcmp(dp->d_name, "..")
			    || must_hide_file(conn, dp->d_name)) {
				continue;
			}

			/* dir and "/" are in path already */
			name_len = strlen(dp->d_name);
			truncated = (dir_len + 1 + name_len >= sizeof(path));
			if (!truncated) {
				memcpy(path + dir_len + 1, dp->d_name, name_len + 1);
			}

			/* If we don't memset stat structure to zero, mtime will have
			 * garbage and strftime() will segfault later on in
			 * print_dir_entry(). memset is required only if mg_stat()
			 * fails. For more details, see
			 * http://code.google.com/p/mongoose/issues/detail?id=79 */
			memset(&de.file, 0, sizeof(de.file));

			if (truncated) {
				/* If the path is not complete, skip processing. */
				continue;
			}

			if (!stat_listed_entry(conn, dirp, dp->d_name, path, &de.file)) {
				mg_cry_internal(conn,
				                "%s: mg_stat(%s) failed: %s",
				                __func__,
				                path,
				                strerror(ERRNO));
			}
			de.file_name = dp->d_name;
			if (cb(&de, data)) {
				/* stopped */
				break;
			}
		}
		(void)mg_closedir(dirp);
	}
	return 1;
}
#endif /* NO_FILESYSTEMS */


#if !defined(NO_FILES)
static int
remove_directory(struct mg_connection *conn, const char *dir)
{
	char path[UTF8_PATH_MAX];
	struct dirent *dp;
	DIR *dirp;
	struct de de;
	int truncated;
	int ok = 1;

	if ((dirp = mg_opendir(conn, dir)) == NULL) {
		return 0;
	} else {

		while ((dp = mg_readdir(dirp)) != NULL) {
			/* Do not show current dir (but show hidden files as they will
			 * also be removed) */
			if (!strcmp(dp->d_name, ".") || !strcmp(dp->d_name, "..")) {
				continue;
			}

			mg_snprintf(
			    conn, &truncated, path, sizeof(path), "%s/%s", dir, dp->d_name);

			/* If we don't memset stat structure to zero, mtime will have
			 * garbage and strftime() will segfault later on in
			 * print_dir_entry(). memset is required only if mg_stat()
			 * fails. For more details, see
			 * http://code.google.com/p/mongoose/issues/detail?id=79 */
			memset(&de.file, 0, sizeof(de.file));

			if (truncated) {
				/* Do not delete anything shorter */
				ok = 0;
				continue;
			}

			if (!mg_stat(conn, path, &de.file)) {
				mg_cry_internal(conn,
				                "%s: mg_stat(%s) failed: %s",
				                __func__,
				                path,
				                strerror(ERRNO));
				ok = 0;
			}

			if (de.file.is_directory) {
				if (remove_directory(conn, path) == 0) {
					ok = 0;
				}
			} else {
				/* This will fail file is the file is in memory */
				if (mg_remove(conn, path) == 0) {
					ok = 0;
				}
			}
		}
		(void)mg_closedir(dirp);

		IGNORE_UNUSED_RESULT(rmdir(dir));
	}

	return ok;
}
#endif


struct dir_scan_data {
	struct de *entries;
	size_t num_entries;
	size_t arr_size;
};


#if !defined(NO_FILESYSTEMS)
static int
dir_scan_callback(struct de *de, void *data)
{
	struct dir_scan_data *dsd = (struct dir_scan_data *)data;
	struct de *entries = dsd->entries;

	if ((entries == NULL) || (dsd->num_entries >= dsd->arr_size)) {
		/* Here "entries" is a temporary pointer and can be replaced,
		 * "dsd->entries" is the original pointer */
		entries =
		    (struct de *)mg_realloc(entries,
		                            dsd->arr_size * 2 * sizeof(entries[0]));
		if (entries == NULL) {
			/* stop scan */
			return 1;
		}
		dsd->entries = entries;
		dsd->arr_size *= 2;
	}
	entries[dsd->num_entries].file_name = mg_strdup(de->file_name);
	if (entries[dsd->num_entries].file_name == NULL) {
		/* stop scan */
		return 1;
	}
	entries[dsd->num_entries].file = de->file;
	dsd->num_entries++;

	return 0;
}


static void
handle_directory_request(struct mg_connection *conn, const char *dir)
{
	size_t i;
	int sort_direction;
	struct dir_scan_data data = {NULL, 0, 128};
	char date[64], *esc, *p;
	const char *title;
	time_t curtime = time(NULL);
	struct dir_listing_batch batch;
	char stack_batch[MG_BUF_LEN];
	char sort_mark;

	if (!conn) {
		return;
	}

	if (!scan_directory(conn, dir, &data, dir_scan_callback)) {
		mg_send_http_error(conn,
		                   500,
		                   "Error: Cannot open directory\nopendir(%s): %s",
		                   dir,
		                   strerror(ERRNO));
		return;
	}

	gmt_time_string(date, sizeof(date), &curtime);

	esc = NULL;
	title = conn->request_info.local_uri;
	if (title[strcspn(title, "&<>")]) {
		/* HTML escaping needed */
		esc = (char *)mg_malloc(strlen(title) * 5 + 1);
		if (esc) {
			for (i = 0, p = esc; title[i]; i++, p += strlen(p)) {
				mg_strlcpy(p, title + i, 2);
				if (*p == '&') {
					strcpy(p, "&amp;");
				} else if (*p == '<') {
					strcpy(p, "&lt;");
				} else if (*p == '>') {
					strcpy(p, "&gt;");
				}
			}
		} else {
			title = "";
		}
	}

	sort_direction = ((conn->request_info.query_string != NULL)
	                  && (conn->request_info.query_string[0] != '\0')
	                  && (conn->request_info.query_string[1] == 'd'))
	                     ? 'a'
	                     : 'd';

	conn->must_close = 1;

	/* Create 200 OK response */
	mg_response_header_start(conn, 200);
	send_static_cache_header(conn);
	send_additional_header(conn);
	mg_response_header_add(conn,
	                       "Content-Type",
	                       "text/html; charset=utf-8",
	                       -1);

	/* Send all headers */
	mg_response_header_send(conn);

	/* A HEAD gets the header fields a GET would, and no page (RFC 9110,
	 * 9.3.2); the folder was still read, so that it gets the GET's status. */
	if (!strcmp(conn->request_info.request_method, "HEAD")) {
		for (i = 0; i < data.num_entries; i++) {
			mg_free(data.entries[i].file_name);
		}
		mg_free(data.entries);
		mg_free(esc);
		conn->status_code = 200;
		return;
	}

	/* Body */
	batch.text = (char *)mg_malloc(DIR_LISTING_BATCH_SIZE);
	batch.size = DIR_LISTING_BATCH_SIZE;
	if (batch.text == NULL) {
		batch.text = stack_batch;
		batch.size = sizeof(stack_batch);
	}
	batch.used = 0;
	batch.has_mod_text = 0;
	if (esc) {
		title = esc;
	}
	sort_mark = (char)sort_direction;
	APPEND_LITERAL_TO_BATCH(conn, &batch, "<html><head><title>Index of ");
	append_to_dir_listing_batch(conn, &batch, title, strlen(title));
	APPEND_LITERAL_TO_BATCH(conn,
	                        &batch,
	                        "</title><style>th {text-align: left;}</style>"
	                        "</head><body><h1>Index of ");
	append_to_dir_listing_batch(conn, &batch, title, strlen(title));
	APPEND_LITERAL_TO_BATCH(conn,
	                        &batch,
	                        "</h1><pre><table cellpadding=\"0\">"
	                        "<tr><th><a href=\"?n");
	append_to_dir_listing_batch(conn, &batch, &sort_mark, 1);
	APPEND_LITERAL_TO_BATCH(conn, &batch, "\">Name</a></th><th><a href=\"?d");
	append_to_dir_listing_batch(conn, &batch, &sort_mark, 1);
	APPEND_LITERAL_TO_BATCH(conn,
	                        &batch,
	                        "\">Modified</a></th><th><a href=\"?s");
	append_to_dir_listing_batch(conn, &batch, &sort_mark, 1);
	APPEND_LITERAL_TO_BATCH(conn,
	                        &batch,
	                        "\">Size</a></th></tr>"
	                        "<tr><td colspan=\"3\"><hr></td></tr>");
	mg_free(esc);

	/* First entry: the link to the parent folder */
	APPEND_LITERAL_TO_BATCH(conn,
	                        &batch,
	                        "<tr><td><a href=\"..\">Parent directory</a></td>"
	                        "<td>&nbsp;-</td><td>&nbsp;&nbsp;-</td></tr>\n");

	/* Sort and print directory entries */
	if (data.entries != NULL) {
		mg_sort(data.entries,
		        data.num_entries,
		        sizeof(data.entries[0]),
		        compare_dir_entries,
		        (void *)conn->request_info.query_string);
		for (i = 0; i < data.num_entries; i++) {
			print_dir_entry(conn, &data.entries[i], &batch);
			mg_free(data.entries[i].file_name);
		}
		mg_free(data.entries);
	}

	APPEND_LITERAL_TO_BATCH(conn, &batch, "</table></pre></body></html>");
	flush_dir_listing_batch(conn, &batch);
	if (batch.text != stack_batch) {
		mg_free(batch.text);
	}
	conn->status_code = 200;
}
#endif /* NO_FILESYSTEMS */
