/* The CGI relay: how a request reaches a CGI program and its output the
 * client.  CivetWeb includes this file in place of its own CGI code (its
 * USE_CGI_RELAY hook), so everything here sees the library's internals.
 *
 * A program runs with three pipes.  The worker never blocks on one of them
 * while the program might be blocked on another: the request body is fed
 * to a non-blocking stdin while stdout and stderr are read, so a program
 * that answers before reading its input, or writes a large reply before
 * draining a large body, cannot deadlock with the worker.  Every wait has a
 * deadline (the program's header block, the body from a slow client, the
 * silence of a program that stops writing), and at each one the worker also
 * looks at the stop flag, so no program holds a worker or the stop without
 * end.  Standard error reaches the log line by line, bounded per request by
 * what those lines add to the log, not by the bytes the program wrote.
 *
 * Programs start with posix_spawn (CreateProcessW on Windows) rather than
 * fork: nothing of the multi-threaded server is copied, and the program
 * starts in its own folder with default signals, an empty signal mask and no
 * descriptor but its pipes.  Each program leads a process group of its own;
 * a program ended at a stop takes its group with it, and the groups that
 * ended programs leave behind are kept (the server is a child subreaper, so
 * their members stay its children) and ended at the stop too.  Windows has
 * no process groups: there the application puts the server in a Job Object.
 */

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/syscall.h>

extern char **environ;
#endif

#if defined(_WIN32)


/* Starts cmdline (UTF-8) in folder wdir (NULL: the server's own) with the
 * environment block envblk (NULL: the server's), its standard streams the
 * child's ends of the three pipes, in a process group of its own.  Returns
 * the process handle, or -1 when it did not start (logged). */
static pid_t
spawn_command_line(struct mg_connection *conn,
                   const char *cmdline,
                   char *envblk,
                   const wchar_t *wdir,
                   int fdin[2],
                   int fdout[2],
                   int fderr[2])
{
	HANDLE me;
	wchar_t wcmdline[UTF8_PATH_MAX];
	STARTUPINFOW si;
	PROCESS_INFORMATION pi = {0};

	memset(&si, 0, sizeof(si));
	si.cb = sizeof(si);

	si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
	si.wShowWindow = SW_HIDE;

	me = GetCurrentProcess();
	DuplicateHandle(me,
	                (HANDLE)_get_osfhandle(fdin[0]),
	                me,
	                &si.hStdInput,
	                0,
	                TRUE,
	                DUPLICATE_SAME_ACCESS);
	DuplicateHandle(me,
	                (HANDLE)_get_osfhandle(fdout[1]),
	                me,
	                &si.hStdOutput,
	                0,
	                TRUE,
	                DUPLICATE_SAME_ACCESS);
	DuplicateHandle(me,
	                (HANDLE)_get_osfhandle(fderr[1]),
	                me,
	                &si.hStdError,
	                0,
	                TRUE,
	                DUPLICATE_SAME_ACCESS);

	/* Mark handles that should not be inherited. See
	 * https://msdn.microsoft.com/en-us/library/windows/desktop/ms682499%28v=vs.85%29.aspx
	 */
	SetHandleInformation((HANDLE)_get_osfhandle(fdin[1]),
	                     HANDLE_FLAG_INHERIT,
	                     0);
	SetHandleInformation((HANDLE)_get_osfhandle(fdout[0]),
	                     HANDLE_FLAG_INHERIT,
	                     0);
	SetHandleInformation((HANDLE)_get_osfhandle(fderr[0]),
	                     HANDLE_FLAG_INHERIT,
	                     0);

	DEBUG_TRACE("Running [%s]", cmdline);
	if ((MultiByteToWideChar(
	         CP_UTF8, 0, cmdline, -1, wcmdline, ARRAY_SIZE(wcmdline))
	     == 0)
	    || (CreateProcessW(NULL,
	                       wcmdline,
	                       NULL,
	                       NULL,
	                       TRUE,
	                       CREATE_NEW_PROCESS_GROUP,
	                       envblk,
	                       wdir,
	                       &si,
	                       &pi)
	        == 0)) {
		mg_cry_internal(
		    conn, "%s: CreateProcess(%s): %ld", __func__, cmdline, (long)ERRNO);
		pi.hProcess = (pid_t)-1;
	}

	(void)CloseHandle(si.hStdOutput);
	(void)CloseHandle(si.hStdError);
	(void)CloseHandle(si.hStdInput);
	if (pi.hThread != NULL) {
		(void)CloseHandle(pi.hThread);
	}

	return (pid_t)pi.hProcess;
}


/* Runs an SSI page's #exec command through the command interpreter, as
 * popen would. */
static pid_t
spawn_command(struct mg_connection *conn,
              const char *command,
              int fdin[2],
              int fdout[2],
              int fderr[2])
{
	char cmdline[UTF8_PATH_MAX];
	const char *shell = getenv("COMSPEC");
	int truncated = 0;

	mg_snprintf(conn,
	            &truncated,
	            cmdline,
	            sizeof(cmdline),
	            "\"%s\" /c %s",
	            (shell != NULL) ? shell : "cmd.exe",
	            command);
	if (truncated) {
		return (pid_t)-1;
	}
	return spawn_command_line(conn, cmdline, NULL, NULL, fdin, fdout, fderr);
}


static pid_t
spawn_process(struct mg_connection *conn,
              const char *prog,
              char *envblk,
              char *envp[],
              int fdin[2],
              int fdout[2],
              int fderr[2],
              const char *dir,
              int cgi_config_idx)
{
	char *interp;
	char *interp_arg = 0;
	char full_dir[UTF8_PATH_MAX], cmdline[UTF8_PATH_MAX], buf[UTF8_PATH_MAX];
	wchar_t wdir[UTF16_PATH_MAX], wfull_dir[UTF16_PATH_MAX];
	int truncated;
	struct mg_file file = STRUCT_FILE_INITIALIZER;

	(void)envp;

	/* First check, if there is a CGI interpreter configured for all CGI
	 * scripts. */
	interp = conn->dom_ctx->config[CGI_INTERPRETER + cgi_config_idx];
	if (interp != NULL) {
		/* If there is a configured interpreter, check for additional arguments
		 */
		interp_arg =
		    conn->dom_ctx->config[CGI_INTERPRETER_ARGS + cgi_config_idx];
	} else {
		/* Otherwise, the interpreter must be stated in the first line of the
		 * CGI script file, after a #! (shebang) mark. */
		buf[0] = buf[1] = '\0';

		/* Get the full script path */
		mg_snprintf(
		    conn, &truncated, cmdline, sizeof(cmdline), "%s/%s", dir, prog);

		if (truncated) {
			return (pid_t)-1;
		}

		/* Open the script file, to read the first line */
		if (mg_fopen(conn, cmdline, MG_FOPEN_MODE_READ, &file)) {

			/* Read the first line of the script into the buffer */
			mg_fgets(buf, sizeof(buf), &file);
			(void)mg_fclose(&file.access); /* ignore error on read only file */
			buf[sizeof(buf) - 1] = '\0';
		}

		if ((buf[0] == '#') && (buf[1] == '!')) {
			trim_trailing_whitespaces(buf + 2);
		} else {
			buf[2] = '\0';
		}
		interp = buf + 2;
	}

	path_to_unicode(conn, dir, wdir, ARRAY_SIZE(wdir));
	if ((wdir[0] == L'\0')
	    || (GetFullPathNameW(wdir, ARRAY_SIZE(wfull_dir), wfull_dir, NULL)
	        >= ARRAY_SIZE(wfull_dir))
	    || (WideCharToMultiByte(CP_UTF8,
	                            0,
	                            wfull_dir,
	                            -1,
	                            full_dir,
	                            sizeof(full_dir),
	                            NULL,
	                            NULL)
	        == 0)) {
		mg_cry_internal(conn, "%s: bad CGI folder [%s]", __func__, dir);
		return (pid_t)-1;
	}

	if (interp[0] != '\0') {
		/* This is an interpreted script file. We must call the interpreter. */
		if ((interp_arg != 0) && (interp_arg[0] != 0)) {
			mg_snprintf(conn,
			            &truncated,
			            cmdline,
			            sizeof(cmdline),
			            "\"%s\" %s \"%s\\%s\"",
			            interp,
			            interp_arg,
			            full_dir,
			            prog);
		} else {
			mg_snprintf(conn,
			            &truncated,
			            cmdline,
			            sizeof(cmdline),
			            "\"%s\" \"%s\\%s\"",
			            interp,
			            full_dir,
			            prog);
		}
	} else {
		/* This is (probably) a compiled program. We call it directly. */
		mg_snprintf(conn,
		            &truncated,
		            cmdline,
		            sizeof(cmdline),
		            "\"%s\\%s\"",
		            full_dir,
		            prog);
	}

	if (truncated) {
		return (pid_t)-1;
	}
	return spawn_command_line(conn, cmdline, envblk, wfull_dir, fdin, fdout, fderr);
}
#else
/* Starts argv with posix_spawn, which does not copy the server's memory and
 * threads as fork() would: the new process leads a process group of its own
 * (so that a stop can end it with whatever it started), starts in dir (NULL:
 * the server's own folder) with every signal at its default action and none
 * blocked, and holds no descriptor but its three pipes, since every other
 * descriptor of the server is close-on-exec.  posix_spawn returns once the
 * program runs, so its process group exists when the caller records it.  An
 * error is returned in errno, for the caller to log. */
static pid_t
spawn_with_pipes(char *argv[],
                 char *envp[],
                 const char *dir,
                 int fdin[2],
                 int fdout[2],
                 int fderr[2])
{
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	sigset_t all_signals, no_signals;
	pid_t pid = (pid_t)-1;
	int error;

	/* Every signal, even those sigfillset leaves out because the C library
	 * uses them itself: glibc's posix_spawn leaves those ignored in the
	 * program unless they are named here. */
	memset(&all_signals, 0xff, sizeof(all_signals));
	(void)sigemptyset(&no_signals);
	if ((error = posix_spawn_file_actions_init(&actions)) != 0) {
		goto failed;
	}
	if ((error = posix_spawnattr_init(&attr)) != 0) {
		(void)posix_spawn_file_actions_destroy(&actions);
		goto failed;
	}
	if (((dir == NULL)
	     || ((error = posix_spawn_file_actions_addchdir_np(&actions, dir)) == 0))
	    && ((error = posix_spawn_file_actions_adddup2(&actions, fdin[0], 0))
	        == 0)
	    && ((error = posix_spawn_file_actions_adddup2(&actions, fdout[1], 1))
	        == 0)
	    && ((error = posix_spawn_file_actions_adddup2(&actions, fderr[1], 2))
	        == 0)
	    && ((error = posix_spawnattr_setflags(&attr,
	                                          POSIX_SPAWN_SETPGROUP
	                                              | POSIX_SPAWN_SETSIGDEF
	                                              | POSIX_SPAWN_SETSIGMASK))
	        == 0)
	    && ((error = posix_spawnattr_setpgroup(&attr, 0)) == 0)
	    && ((error = posix_spawnattr_setsigdefault(&attr, &all_signals)) == 0)
	    && ((error = posix_spawnattr_setsigmask(&attr, &no_signals)) == 0)) {
		error = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp);
	}
	(void)posix_spawnattr_destroy(&attr);
	(void)posix_spawn_file_actions_destroy(&actions);
	if (error == 0) {
		return pid;
	}

failed:
	errno = error;
	return (pid_t)-1;
}


/* Starts the CGI program prog in dir, through the configured interpreter
 * if there is one (spawn_with_pipes). */
static pid_t
spawn_process(struct mg_connection *conn,
              const char *prog,
              char *envblk,
              char *envp[],
              int fdin[2],
              int fdout[2],
              int fderr[2],
              const char *dir,
              int cgi_config_idx)
{
	const char *interp =
	    conn->dom_ctx->config[CGI_INTERPRETER + cgi_config_idx];
	const char *interp_args =
	    conn->dom_ctx->config[CGI_INTERPRETER_ARGS + cgi_config_idx];
	char *argv[4];

	(void)envblk;

	if (interp == NULL) {
		/* no interpreter configured, call the programm directly */
		argv[0] = (char *)prog;
		argv[1] = NULL;
	} else {
		argv[0] = (char *)interp;
		if ((interp_args != NULL) && (interp_args[0] != 0)) {
			argv[1] = (char *)interp_args;
			argv[2] = (char *)prog;
			argv[3] = NULL;
		} else {
			argv[1] = (char *)prog;
			argv[2] = NULL;
		}
	}
	return spawn_with_pipes(argv, envp, dir, fdin, fdout, fderr);
}


/* Runs an SSI page's #exec command with the shell, as popen would: in the
 * server's folder and environment. */
static pid_t
spawn_command(struct mg_connection *conn,
              const char *command,
              int fdin[2],
              int fdout[2],
              int fderr[2])
{
	char *argv[] = {(char *)"/bin/sh", (char *)"-c", (char *)command, NULL};

	(void)conn;
	return spawn_with_pipes(argv, environ, NULL, fdin, fdout, fderr);
}
#endif


/* This structure helps to create an environment for the spawned CGI
 * program.
 * Environment is an array of "VARIABLE=VALUE\0" ASCII strings,
 * last element must be NULL.
 * However, on Windows there is a requirement that all these
 * VARIABLE=VALUE\0
 * strings must reside in a contiguous buffer. The end of the buffer is
 * marked by two '\0' characters.
 * We satisfy both worlds: we create an envp array (which is vars), all
 * entries are actually pointers inside buf. */
struct cgi_environment {
	struct mg_connection *conn;
	/* Data block */
	char *buf;      /* Environment buffer */
	size_t buflen;  /* Space available in buf */
	size_t bufused; /* Space taken in buf */
	/* Index block */
	char **var;     /* char **envp */
	size_t varlen;  /* Number of variables available in var */
	size_t varused; /* Number of variables stored in var */
};


static void addenv(struct cgi_environment *env,
                   PRINTF_FORMAT_STRING(const char *fmt),
                   ...) PRINTF_ARGS(2, 3);

/* Append VARIABLE=VALUE\0 string to the buffer, and add a respective
 * pointer into the vars array. Assumes env != NULL and fmt != NULL. */
static void
addenv(struct cgi_environment *env, const char *fmt, ...)
{
	size_t i, n, space;
	int truncated = 0;
	char *added;
	va_list ap;

	if ((env->varlen - env->varused) < 2) {
		mg_cry_internal(env->conn,
		                "%s: Cannot register CGI variable [%s]",
		                __func__,
		                fmt);
		return;
	}

	/* Calculate how much space is left in the buffer */
	space = (env->buflen - env->bufused);

	do {
		/* Space for "\0\0" is always needed. */
		if (space <= 2) {
			/* Allocate new buffer */
			n = env->buflen + CGI_ENVIRONMENT_SIZE;
			added = (char *)mg_realloc_ctx(env->buf, n, env->conn->phys_ctx);
			if (!added) {
				/* Out of memory */
				mg_cry_internal(
				    env->conn,
				    "%s: Cannot allocate memory for CGI variable [%s]",
				    __func__,
				    fmt);
				return;
			}
			/* Retarget pointers */
			env->buf = added;
			env->buflen = n;
			for (i = 0, n = 0; i < env->varused; i++) {
				env->var[i] = added + n;
				n += strlen(added + n) + 1;
			}
			space = (env->buflen - env->bufused);
		}

		/* Make a pointer to the free space int the buffer */
		added = env->buf + env->bufused;

		/* Copy VARIABLE=VALUE\0 string into the free space */
		va_start(ap, fmt);
		mg_vsnprintf(env->conn, &truncated, added, space - 1, fmt, ap);
		va_end(ap);

		/* Do not add truncated strings to the environment */
		if (truncated) {
			/* Reallocate the buffer */
			space = 0;
		}
	} while (truncated);

	/* Calculate number of bytes added to the environment */
	n = strlen(added) + 1;
	env->bufused += n;

	/* Append a pointer to the added string into the envp array */
	env->var[env->varused] = added;
	env->varused++;
}

/* The name the client used for the server: the Host header's, without its
 * port, else the address the connection came in on.  (Not the Digest
 * realm, which is no name of this machine: a program that builds its own
 * URLs from SERVER_NAME would send the browser elsewhere.) */
static void
add_server_name(struct cgi_environment *env)
{
	const char *host = mg_get_header(env->conn, "Host");
	char address[IP_ADDR_STR_LEN];
	size_t len;

	if ((host != NULL) && (*host != '\0')) {
		if (*host == '[') {
			const char *end = strchr(host, ']');
			len = (end != NULL) ? (size_t)(end - host) + 1 : strlen(host);
		} else {
			len = strcspn(host, ":");
		}
		addenv(env, "SERVER_NAME=%.*s", (int)len, host);
		return;
	}
	sockaddr_to_string(address, sizeof(address), &env->conn->client.lsa);
	addenv(env, "SERVER_NAME=%s", address);
}


/* The variable name of header field `name` ("HTTP_" and the name in upper
 * case with '-' as '_') into buf; 0 if it does not fit. */
static int
header_variable_name(const char *name, char *buf, size_t size)
{
	char *p;
	int truncated = 0;

	mg_snprintf(NULL, &truncated, buf, size, "HTTP_%s", name);
	if (truncated) {
		return 0;
	}
	for (p = buf; *p != '\0'; p++) {
		*p = (*p == '-') ? '_' : (char)toupper((unsigned char)*p);
	}
	return 1;
}


/* Adds the HTTP_ variable of the request's header field `index`, its value
 * joined with those of every later field of the same name (", " between
 * them, "; " for Cookie: one variable holds them all, so that getenv and a
 * shell see the same), unless an earlier field had that name already.
 * Credentials (Authorization, Proxy-Authorization) stay with the server,
 * which gives AUTH_TYPE and REMOTE_USER instead; HTTP_PROXY is the proxy
 * setting of many HTTP clients a program may use, which a request must not
 * set. */
static void
add_header_variable(struct cgi_environment *env, int index)
{
	const struct mg_request_info *ri = &env->conn->request_info;
	char name[128], other[128];
	const char *separator;
	char *joined;
	size_t size;
	int j;

	if (!header_variable_name(ri->http_headers[index].name, name, sizeof(name))) {
		mg_cry_internal(env->conn,
		                "%s: HTTP header variable too long [%s]",
		                __func__,
		                ri->http_headers[index].name);
		return;
	}
	if (!strcmp(name, "HTTP_PROXY") || !strcmp(name, "HTTP_AUTHORIZATION")
	    || !strcmp(name, "HTTP_PROXY_AUTHORIZATION")) {
		return;
	}
	size = strlen(ri->http_headers[index].value) + 1;
	for (j = 0; j < ri->num_headers; j++) {
		if ((j != index)
		    && header_variable_name(ri->http_headers[j].name, other, sizeof(other))
		    && !strcmp(name, other)) {
			if (j < index) {
				return; /* added with the first field of the name */
			}
			size += strlen(ri->http_headers[j].value) + 2;
		}
	}
	joined = (char *)mg_malloc_ctx(size, env->conn->phys_ctx);
	if (joined == NULL) {
		return;
	}
	separator = strcmp(name, "HTTP_COOKIE") ? ", " : "; ";
	strcpy(joined, ri->http_headers[index].value);
	for (j = index + 1; j < ri->num_headers; j++) {
		if (header_variable_name(ri->http_headers[j].name, other, sizeof(other))
		    && !strcmp(name, other)) {
			strcat(joined, separator);
			strcat(joined, ri->http_headers[j].value);
		}
	}
	addenv(env, "%s=%s", name, joined);
	mg_free(joined);
}


/* Return 0 on success, non-zero if an error occurs. */

static int
prepare_cgi_environment(struct mg_connection *conn,
                        const char *prog,
                        struct cgi_environment *env,
                        int cgi_config_idx)
{
	const char *s;
	struct vec var_vec;
	char src_addr[IP_ADDR_STR_LEN];
	int i, uri_len;

	if ((conn == NULL) || (prog == NULL) || (env == NULL)) {
		return -1;
	}

	env->conn = conn;
	env->buflen = CGI_ENVIRONMENT_SIZE;
	env->bufused = 0;
	env->buf = (char *)mg_malloc_ctx(env->buflen, conn->phys_ctx);
	if (env->buf == NULL) {
		mg_cry_internal(conn,
		                "%s: Not enough memory for environmental buffer",
		                __func__);
		return -1;
	}
	env->varlen = MAX_CGI_ENVIR_VARS;
	env->varused = 0;
	env->var =
	    (char **)mg_malloc_ctx(env->varlen * sizeof(char *), conn->phys_ctx);
	if (env->var == NULL) {
		mg_cry_internal(conn,
		                "%s: Not enough memory for environmental variables",
		                __func__);
		mg_free(env->buf);
		return -1;
	}

	add_server_name(env);
	addenv(env, "SERVER_ROOT=%s", conn->dom_ctx->config[DOCUMENT_ROOT]);
	addenv(env, "DOCUMENT_ROOT=%s", conn->dom_ctx->config[DOCUMENT_ROOT]);
	addenv(env, "SERVER_SOFTWARE=CivetWeb/%s", mg_version());

	/* Prepare the environment block */
	addenv(env, "%s", "GATEWAY_INTERFACE=CGI/1.1");
	addenv(env, "%s", "SERVER_PROTOCOL=HTTP/1.1");
	addenv(env, "%s", "REDIRECT_STATUS=200"); /* For PHP */

	addenv(env, "SERVER_PORT=%d", conn->request_info.server_port);

	sockaddr_to_string(src_addr, sizeof(src_addr), &conn->client.rsa);
	addenv(env, "REMOTE_ADDR=%s", src_addr);

	addenv(env, "REQUEST_METHOD=%s", conn->request_info.request_method);
	addenv(env, "REMOTE_PORT=%d", conn->request_info.remote_port);

	addenv(env, "REQUEST_URI=%s", conn->request_info.request_uri);
	addenv(env, "LOCAL_URI=%s", conn->request_info.local_uri);
	addenv(env, "LOCAL_URI_RAW=%s", conn->request_info.local_uri_raw);

	/* SCRIPT_NAME */
	uri_len = (int)strlen(conn->request_info.local_uri);
	if (conn->path_info == NULL) {
		if (conn->request_info.local_uri[uri_len - 1] != '/') {
			/* URI: /path_to_script/script.cgi */
			addenv(env, "SCRIPT_NAME=%s", conn->request_info.local_uri);
		} else {
			/* URI: /path_to_script/ ... using index.cgi */
			const char *index_file = strrchr(prog, '/');
			if (index_file) {
				addenv(env,
				       "SCRIPT_NAME=%s%s",
				       conn->request_info.local_uri,
				       index_file + 1);
			}
		}
	} else {
		/* URI: /path_to_script/script.cgi/path_info */
		addenv(env,
		       "SCRIPT_NAME=%.*s",
		       uri_len - (int)strlen(conn->path_info),
		       conn->request_info.local_uri);
	}

	addenv(env, "SCRIPT_FILENAME=%s", prog);
	if (conn->path_info != NULL) {
		addenv(env,
		       "PATH_TRANSLATED=%s%s",
		       conn->dom_ctx->config[DOCUMENT_ROOT],
		       conn->path_info);
	}

	addenv(env, "HTTPS=%s", (conn->ssl == NULL) ? "off" : "on");

	if ((s = mg_get_header(conn, "Content-Type")) != NULL) {
		addenv(env, "CONTENT_TYPE=%s", s);
	}
	if (conn->request_info.query_string != NULL) {
		addenv(env, "QUERY_STRING=%s", conn->request_info.query_string);
	}
	if ((s = mg_get_header(conn, "Content-Length")) != NULL) {
		addenv(env, "CONTENT_LENGTH=%s", s);
	}
	if ((s = getenv("PATH")) != NULL) {
		addenv(env, "PATH=%s", s);
	}
	if (conn->path_info != NULL) {
		addenv(env, "PATH_INFO=%s", conn->path_info);
	}

	if (conn->status_code > 0) {
		/* CGI error handler should show the status code */
		addenv(env, "STATUS=%d", conn->status_code);
	}

#if defined(_WIN32)
	if ((s = getenv("COMSPEC")) != NULL) {
		addenv(env, "COMSPEC=%s", s);
	}
	if ((s = getenv("SYSTEMROOT")) != NULL) {
		addenv(env, "SYSTEMROOT=%s", s);
	}
	if ((s = getenv("SystemDrive")) != NULL) {
		addenv(env, "SystemDrive=%s", s);
	}
	if ((s = getenv("ProgramFiles")) != NULL) {
		addenv(env, "ProgramFiles=%s", s);
	}
	if ((s = getenv("ProgramFiles(x86)")) != NULL) {
		addenv(env, "ProgramFiles(x86)=%s", s);
	}
#else
	if ((s = getenv("LD_LIBRARY_PATH")) != NULL) {
		addenv(env, "LD_LIBRARY_PATH=%s", s);
	}
#endif /* _WIN32 */

	if ((s = getenv("PERLLIB")) != NULL) {
		addenv(env, "PERLLIB=%s", s);
	}

	if (conn->request_info.remote_user != NULL) {
		addenv(env, "REMOTE_USER=%s", conn->request_info.remote_user);
		addenv(env, "%s", "AUTH_TYPE=Digest");
	}

	/* Add all headers as HTTP_* variables */
	for (i = 0; i < conn->request_info.num_headers; i++) {
		add_header_variable(env, i);
	}

	/* Add user-specified variables */
	s = conn->dom_ctx->config[CGI_ENVIRONMENT + cgi_config_idx];
	while ((s = next_option(s, &var_vec, NULL)) != NULL) {
		addenv(env, "%.*s", (int)var_vec.len, var_vec.ptr);
	}

	env->var[env->varused] = NULL;
	env->buf[env->bufused] = '\0';

	return 0;
}


/* Data for CGI process control: PID and number of references */
struct process_control_data {
	pid_t pid;
	ptrdiff_t references;
};

/* Ends a CGI program at a stop.  On POSIX systems the program leads its own
 * process group (spawn_process), so whatever it started goes with it; on
 * Windows only the program itself is ended here, the handle stays open for
 * the worker that waits for it. */
static void
end_cgi_program(pid_t pid)
{
#if defined(_WIN32)
	(void)TerminateProcess((HANDLE)pid, 1);
#else
	(void)kill(-pid, SIGKILL);
	(void)kill(pid, SIGKILL);
#endif
}


static int
abort_cgi_process(void *data)
{
	/* Waitpid checks for child status and won't work for a pid that does
	 * not identify a child of the current process. Thus, if the pid is
	 * reused, we will not affect a different process. */
	struct process_control_data *proc = (struct process_control_data *)data;
	int status = 0;
	ptrdiff_t refs;
	pid_t ret_pid;

	ret_pid = waitpid(proc->pid, &status, WNOHANG);
	if ((ret_pid != (pid_t)-1) && (status == 0)) {
		/* Stop child process */
		DEBUG_TRACE("CGI timer: Stop child process %d\n", proc->pid);
		kill(proc->pid, SIGABRT);

		/* Wait until process is terminated (don't leave zombies) */
		while (waitpid(proc->pid, &status, 0) != (pid_t)-1) /* nop */
			;
	} else {
		DEBUG_TRACE("CGI timer: Child process %d already stopped\n", proc->pid);
	}
	/* Dec reference counter */
	refs = mg_atomic_dec(&proc->references);
	if (refs == 0) {
		/* no more references - free data */
		mg_free(data);
	}

	return 0;
}


/* A program's standard error reaches the log in pieces of at most
 * SERVICE_CGI_STDERR_PIECE bytes, one piece a line, until the lines logged
 * for the request fill SERVICE_CGI_STDERR_REQUEST_LIMIT bytes of the log,
 * each counted whole: its time, client and request as well as the piece
 * (err_logged holds that count). */

#if defined(_WIN32)
/* CGI pipes hold 64 KiB, as Linux's do: the worker waits for a full one in
 * short sleeps (there is no poll() for pipes), and each moves at most a
 * pipe's worth. */
#define CGI_PIPE_SIZE (65536)
#endif

/* The worker's ends of a running CGI program's pipes, and the request body
 * on its way to the program.  Its standard error is read whenever the
 * worker waits for the program, and its standard output also while the body
 * is being written to its standard input, so that the program never blocks
 * on one pipe while the worker waits on another. */
struct cgi_pipes {
	struct mg_connection *conn;
	const char *prog;
	int in, out, err; /* stdin write end (-1 once closed), stdout and stderr
	                   * read ends */
	int err_ended;
	char err_piece[SERVICE_CGI_STDERR_PIECE];
	int err_piece_len;
	int err_logged; /* bytes of standard error passed to the log */
	char input[MG_BUF_LEN]; /* the part of the body read from the client */
	int input_len, input_written;
	int input_full; /* the last write found stdin full */
	uint64_t input_deadline_ns; /* the body must be handed over by then */
	uint64_t input_closed_ns;   /* when stdin was closed */
	int discard_output; /* what follows the header block is not sent (HEAD) */
	uint64_t started_ns; /* when the program was started */
	int counted_long;    /* counted in the context's long_cgi_replies */
};

/* What cgi_poll and cgi_wait find ready. */
#define CGI_OUTPUT_READY (1)
#define CGI_STDERR_READY (2)
#define CGI_INPUT_READY (4)

/* Why a CGI program gave no usable header block; cgi_read_header_block
 * returns one of these instead of the block's length.  The first two are
 * get_http_header_len's own. */
#define CGI_OUTPUT_ENDED (0)    /* output ended before the block did */
#define CGI_MALFORMED (-1)      /* what it wrote cannot be a header block */
#define CGI_HEAD_TOO_LARGE (-2) /* the block is larger than its buffer */
#define CGI_HEAD_LATE (-3)      /* the block did not end in time */
#define CGI_INPUT_NOT_TAKEN (-4) /* the body was not taken in in time */
#define CGI_BODY_LATE (-5)      /* the body did not arrive in time */
#define CGI_BODY_BROKEN (-6)    /* the body could not be read or written */

static uint64_t
monotonic_ns(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return ((uint64_t)now.tv_sec * 1000000000u) + (uint64_t)now.tv_nsec;
}


/* Puts the program's stdin pipe into non-blocking mode, so that a program
 * that does not read its input cannot hold a write. */
static void
cgi_set_stdin_non_blocking(int fd)
{
#if defined(_WIN32)
	DWORD mode = PIPE_NOWAIT;
	(void)SetNamedPipeHandleState((HANDLE)_get_osfhandle(fd), &mode, NULL, NULL);
#else
	(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
#endif
}


/* Writes what the program's stdin pipe takes now: the number of bytes
 * written, 0 if it is full, -1 if the program has closed its end (it reads
 * no more), -2 if the write failed otherwise. */
static int
cgi_write(int fd, const char *buf, int len)
{
#if defined(_WIN32)
	DWORD written = 0;
	DWORD error;
	/* Small writes: a non-blocking pipe may refuse one larger than its
	 * free space as a whole. */
	if (!WriteFile((HANDLE)_get_osfhandle(fd),
	               buf,
	               (DWORD)((len > 4096) ? 4096 : len),
	               &written,
	               NULL)) {
		error = GetLastError();
		return ((error == ERROR_NO_DATA) || (error == ERROR_BROKEN_PIPE)) ? -1
		                                                                  : -2;
	}
	return (int)written;
#else
	ssize_t n = write(fd, buf, (size_t)len);
	if (n < 0) {
		if (ERROR_TRY_AGAIN(ERRNO) || (ERRNO == EINTR)) {
			return 0;
		}
		return (ERRNO == EPIPE) ? -1 : -2;
	}
	return (int)n;
#endif
}


#if defined(_WIN32)
/* Whether a read of the pipe would return at once: data waits or the
 * program has closed its end. */
static int
cgi_pipe_readable(int fd)
{
	DWORD available = 0;
	if (!PeekNamedPipe(
	        (HANDLE)_get_osfhandle(fd), NULL, 0, NULL, &available, NULL)) {
		return 1;
	}
	return available > 0;
}
#endif


/* Waits at most timeout_ms until the program's stdout may be read, its
 * stdin (while open) written or its stderr read.  Returns the
 * CGI_..._READY flags of those that may, 0 if none.  Windows has no poll()
 * for pipes: there the pipes are peeked at, an open stdin is always offered
 * (a full non-blocking pipe just takes nothing), and the worker sleeps
 * briefly only when nothing can be read and stdin, if open, was full at the
 * last write. */
static int
cgi_poll(struct cgi_pipes *p, int timeout_ms)
{
#if defined(_WIN32)
	int ready = 0;
	if (!p->err_ended && cgi_pipe_readable(p->err)) {
		ready |= CGI_STDERR_READY;
	}
	if (cgi_pipe_readable(p->out)) {
		ready |= CGI_OUTPUT_READY;
	}
	if ((ready == 0) && ((p->in == -1) || p->input_full)) {
		Sleep((DWORD)((timeout_ms < 10) ? timeout_ms : 10));
	}
	if (p->in != -1) {
		ready |= CGI_INPUT_READY;
	}
	return ready;
#else
	struct pollfd pfd[3];
	nfds_t count = 1, in_at = 0, err_at = 0;
	int ready = 0;

	pfd[0].fd = p->out;
	pfd[0].events = POLLIN;
	pfd[0].revents = 0;
	if (p->in != -1) {
		in_at = count++;
		pfd[in_at].fd = p->in;
		pfd[in_at].events = POLLOUT;
		pfd[in_at].revents = 0;
	}
	if (!p->err_ended) {
		err_at = count++;
		pfd[err_at].fd = p->err;
		pfd[err_at].events = POLLIN;
		pfd[err_at].revents = 0;
	}
	if (poll(pfd, count, timeout_ms) > 0) {
		if (pfd[0].revents != 0) {
			ready |= CGI_OUTPUT_READY;
		}
		if ((in_at != 0) && (pfd[in_at].revents != 0)) {
			ready |= CGI_INPUT_READY;
		}
		if ((err_at != 0) && (pfd[err_at].revents != 0)) {
			ready |= CGI_STDERR_READY;
		}
	}
	return ready;
#endif
}


/* The bytes a line with a message of message_len bytes adds to the error
 * log, in the form mg_cry_internal_impl writes it (and a log_message
 * callback is expected to keep): "[" ten digits of time "] [error] [client
 * " address "] " method " " request URI ": " message, and a line end counted
 * as two bytes, CR LF. */
static size_t
cgi_error_log_line_size(const struct mg_connection *conn, size_t message_len)
{
	static const char fixed_part[] = "[0123456789] [error] [client ] ";
	char src_addr[IP_ADDR_STR_LEN];
	size_t size = (sizeof(fixed_part) - 1) + message_len + 2;

	sockaddr_to_string(src_addr, sizeof(src_addr), &conn->client.rsa);
	size += strlen(src_addr);
	if (conn->request_info.request_method != NULL) {
		size += strlen(conn->request_info.request_method) + strlen(" : ");
		if (conn->request_info.request_uri != NULL) {
			size += strlen(conn->request_info.request_uri);
		}
	}
	return size;
}


/* Logs the piece of standard error collected so far if its line fits in
 * what is left of SERVICE_CGI_STDERR_REQUEST_LIMIT; the first piece that
 * does not fit is replaced by one line saying that the rest is not logged,
 * and nothing is logged after it. */
static void
cgi_log_stderr_piece(struct cgi_pipes *p)
{
	static const char label[] = "CGI program \"\" stderr: ";
	int piece_len = p->err_piece_len;
	size_t line_size;

	p->err_piece_len = 0;
	if ((piece_len == 0) || (p->err_logged > SERVICE_CGI_STDERR_REQUEST_LIMIT)) {
		/* Nothing to log, or the log already says the rest is not logged. */
		return;
	}
	line_size = cgi_error_log_line_size(p->conn,
	                                    (sizeof(label) - 1) + strlen(p->prog)
	                                        + (size_t)piece_len);
	if (line_size <= (size_t)(SERVICE_CGI_STDERR_REQUEST_LIMIT - p->err_logged)) {
		mg_cry_internal(p->conn,
		                "CGI program \"%s\" stderr: %.*s",
		                p->prog,
		                piece_len,
		                p->err_piece);
		p->err_logged += (int)line_size;
		return;
	}
	mg_cry_internal(p->conn,
	                "CGI program \"%s\": the rest of its stderr is not "
	                "logged",
	                p->prog);
	p->err_logged = SERVICE_CGI_STDERR_REQUEST_LIMIT + 1;
}


/* Reads what the program's stderr holds and logs it line by line; control
 * characters other than tabs become '?'. */
static void
cgi_read_stderr(struct cgi_pipes *p)
{
	char chunk[MG_BUF_LEN];
	int n = (int)read(p->err, chunk, sizeof(chunk));
	int i;

	if (n <= 0) {
		p->err_ended = 1;
		cgi_log_stderr_piece(p);
		return;
	}
	for (i = 0; i < n; i++) {
		unsigned char c = (unsigned char)chunk[i];
		if (c == '\n') {
			cgi_log_stderr_piece(p);
			continue;
		}
		if (c == '\r') {
			continue;
		}
		p->err_piece[p->err_piece_len++] =
		    ((c < 0x20) && (c != '\t')) ? '?' : (char)c;
		if (p->err_piece_len == SERVICE_CGI_STDERR_PIECE) {
			cgi_log_stderr_piece(p);
		}
	}
}


/* Waits until the program's stdout may be read or its stdin (while open)
 * written, logging its stderr meanwhile.  Returns the CGI_OUTPUT_READY and
 * CGI_INPUT_READY flags of those that may; 0 once deadline_ns (on the
 * monotonic clock) has passed or the server stops. */
static int
cgi_wait(struct cgi_pipes *p, uint64_t deadline_ns)
{
	for (;;) {
		uint64_t now = monotonic_ns();
		uint64_t left_ms;
		int ready;

		if (!STOP_FLAG_IS_ZERO(&p->conn->phys_ctx->stop_flag)
		    || (now >= deadline_ns)) {
			return 0;
		}
		left_ms = (deadline_ns - now + 999999u) / 1000000u;
		ready = cgi_poll(p,
		                 (left_ms < SOCKET_TIMEOUT_QUANTUM)
		                     ? (int)left_ms
		                     : SOCKET_TIMEOUT_QUANTUM);
		if (ready & CGI_STDERR_READY) {
			cgi_read_stderr(p);
		}
		if (ready & (CGI_OUTPUT_READY | CGI_INPUT_READY)) {
			return ready & (CGI_OUTPUT_READY | CGI_INPUT_READY);
		}
	}
}


/* Closes the program's stdin: it has all the input it gets. */
static void
cgi_close_input(struct cgi_pipes *p)
{
	(void)close(p->in);
	p->in = -1;
	p->input_closed_ns = monotonic_ns();
}


/* Gets the request body ready to go to the program, which has the request
 * timeout (counted from the request's start) to take it in; without a body
 * its stdin closes at once.  Returns 0 if the request's expectation cannot
 * be met: a 417 has then gone out. */
static int
cgi_start_input(struct cgi_pipes *p)
{
	struct mg_connection *conn = p->conn;
	const char *expect = mg_get_header(conn, "Expect");

	if ((conn->content_len == 0) && !conn->is_chunked) {
		cgi_close_input(p);
		return 1;
	}
	if ((expect != NULL) && (mg_strcasecmp(expect, "100-continue") != 0)) {
		mg_send_http_error(conn, 417, "Error: Can not fulfill expectation");
		return 0;
	}
	if (expect != NULL) {
		(void)mg_printf(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
	}
	p->input_deadline_ns = monotonic_ns();
	if (request_time_left(conn) > 0.0) {
		p->input_deadline_ns += (uint64_t)(request_time_left(conn) * 1.0E9);
	}
	cgi_set_stdin_non_blocking(p->in);
	return 1;
}


/* Hands the program what its stdin takes now of the request body, reading
 * more of the body when all read so far is handed over, and closes stdin
 * once the whole body is.  A program that closes its stdin first gets no
 * more of the body: RFC 3875 lets it answer without reading its input.
 * Returns the number of bytes handed over (possibly 0), CGI_BODY_LATE if
 * the body did not arrive whole within the request timeout, or
 * CGI_BODY_BROKEN if it could not be read or written. */
static int
cgi_move_input(struct cgi_pipes *p)
{
	struct mg_connection *conn = p->conn;
	int n;

	if (p->input_written == p->input_len) {
		n = mg_read(conn, p->input, sizeof(p->input));
		if (n == 0) {
			cgi_close_input(p);
			return 0;
		}
		if (request_time_left(conn) <= 0.0) {
			/* A read returns what it has when the time is up. */
			return CGI_BODY_LATE;
		}
		if (n < 0) {
			return CGI_BODY_BROKEN;
		}
		p->input_len = n;
		p->input_written = 0;
	}
	n = cgi_write(p->in,
	              p->input + p->input_written,
	              p->input_len - p->input_written);
	if (n == -1) {
		cgi_close_input(p);
		return 0;
	}
	if (n < 0) {
		return CGI_BODY_BROKEN;
	}
	p->input_full = (n == 0);
	p->input_written += n;
	return n;
}


/* Reads the program's header block into buf (bufsiz bytes), counting what
 * it read in *nread, while handing the program the request body.  Returns
 * the block's length, or why there is none: CGI_OUTPUT_ENDED,
 * CGI_MALFORMED, CGI_HEAD_TOO_LARGE, CGI_HEAD_LATE if it did not end within
 * timeout_ns after the whole body was handed over, CGI_INPUT_NOT_TAKEN if
 * the program did not take the body in within the request timeout, or a
 * failure of cgi_move_input.  The server's stop ends the wait with
 * CGI_HEAD_LATE or CGI_INPUT_NOT_TAKEN. */
static int
cgi_read_header_block(struct cgi_pipes *p,
                      char *buf,
                      int bufsiz,
                      int *nread,
                      uint64_t timeout_ns)
{
	int header_len, ready, n;

	while ((header_len = get_http_header_len(buf, *nread)) == 0) {
		if (*nread >= bufsiz) {
			return CGI_HEAD_TOO_LARGE;
		}
		ready = cgi_wait(p,
		                 (p->in != -1) ? p->input_deadline_ns
		                               : p->input_closed_ns + timeout_ns);
		if (ready == 0) {
			return (p->in != -1) ? CGI_INPUT_NOT_TAKEN : CGI_HEAD_LATE;
		}
		if ((ready & CGI_INPUT_READY) && ((n = cgi_move_input(p)) < 0)) {
			return n;
		}
		if (ready & CGI_OUTPUT_READY) {
			n = (int)read(p->out, buf + *nread, (size_t)(bufsiz - *nread));
			if (n <= 0) {
				return CGI_OUTPUT_ENDED;
			}
			*nread += n;
		}
	}
	return header_len;
}


/* Logs why the program gave no usable header block (a failure of
 * cgi_read_header_block other than CGI_OUTPUT_ENDED and CGI_MALFORMED) and
 * answers the request: 502 for the program's faults, 408 for a body that
 * came too late, 500 for one that could not be read or written. */
static void
cgi_send_failure(struct cgi_pipes *p, int failure)
{
	struct mg_connection *conn = p->conn;

	if ((failure == CGI_HEAD_TOO_LARGE) || (failure == CGI_HEAD_LATE)) {
		mg_cry_internal(conn,
		                "Error: CGI program \"%s\" sent no header block "
		                "%s",
		                p->prog,
		                (failure == CGI_HEAD_TOO_LARGE) ? "within its size limit"
		                                                : "in time");
		mg_send_http_error(conn,
		                   502,
		                   "Error: CGI program \"%s\" failed.",
		                   p->prog);
		return;
	}
	if (failure == CGI_INPUT_NOT_TAKEN) {
		mg_cry_internal(conn,
		                "CGI program \"%s\" did not read its input in time",
		                p->prog);
		mg_send_http_error(conn,
		                   502,
		                   "Error: CGI program did not read its input");
	} else if (failure == CGI_BODY_LATE) {
		mg_send_http_error(conn, 408, "%s", "Error: Request timeout");
	} else if (conn->is_chunked == 2) {
		/* The library found the chunked body malformed. */
		mg_send_http_error(conn, 400, "%s", "Bad request: malformed chunked body");
	} else {
		mg_send_http_error(conn, 500, "%s", "");
	}
	mg_cry_internal(conn,
	                "Error: CGI program \"%s\": Forward body data failed",
	                p->prog);
}


/* Whether the reply may go on past SERVICE_CGI_LONG_REPLY_MS: it may while
 * long replies leave SERVICE_WORKERS_KEPT_FROM_LONG_CGI_REPLIES workers to
 * everything else.  Counts the reply among the long ones when it may (the
 * count is given back at the end of the request), logs why when it may
 * not. */
static int
cgi_reply_may_go_on(struct cgi_pipes *p, uint64_t now_ns)
{
	struct mg_context *ctx = p->conn->phys_ctx;
	ptrdiff_t most = (ptrdiff_t)ctx->cfg_worker_threads
	                 - SERVICE_WORKERS_KEPT_FROM_LONG_CGI_REPLIES;

	if (p->counted_long
	    || (now_ns - p->started_ns
	        < (uint64_t)SERVICE_CGI_LONG_REPLY_MS * 1000000u)) {
		return 1;
	}
	if (most < 1) {
		most = 1;
	}
	if (mg_atomic_inc(&ctx->long_cgi_replies) > most) {
		mg_atomic_dec(&ctx->long_cgi_replies);
		mg_cry_internal(p->conn,
		                "CGI program \"%s\": reply cut after %d s, while %d "
		                "longer replies hold workers",
		                p->prog,
		                SERVICE_CGI_LONG_REPLY_MS / 1000,
		                (int)most);
		return 0;
	}
	p->counted_long = 1;
	return 1;
}


/* Passes the rest of the program's output on to the client, handing the
 * program the rest of the request body meanwhile.  Returns 1 once the
 * program has ended its output; 0 if it neither wrote nor took in anything
 * for idle_ns, did not take the body in within the request timeout, the
 * body failed (cgi_move_input), the server stops, the client is gone, or
 * the reply may not go on as a long one (cgi_reply_may_go_on). */
static int
cgi_forward_reply(struct cgi_pipes *p, uint64_t idle_ns)
{
	char buf[MG_BUF_LEN];
	uint64_t now_ns, idle_deadline_ns = monotonic_ns() + idle_ns;
	int ready, n;

	for (;;) {
		ready = cgi_wait(p,
		                 ((p->in != -1)
		                  && (p->input_deadline_ns < idle_deadline_ns))
		                     ? p->input_deadline_ns
		                     : idle_deadline_ns);
		if (ready == 0) {
			return 0;
		}
		if (ready & CGI_INPUT_READY) {
			n = cgi_move_input(p);
			if (n < 0) {
				return 0;
			}
			if (n > 0) {
				idle_deadline_ns = monotonic_ns() + idle_ns;
			}
		}
		if (ready & CGI_OUTPUT_READY) {
			n = (int)read(p->out, buf, sizeof(buf));
			if (n <= 0) {
				return 1;
			}
			if (!p->discard_output && (mg_write(p->conn, buf, (size_t)n) != n)) {
				return 0;
			}
			now_ns = monotonic_ns();
			idle_deadline_ns = now_ns + idle_ns;
			if (!cgi_reply_may_go_on(p, now_ns)) {
				return 0;
			}
		}
	}
}


/* A CGI program's Status header must begin with a three-digit code from 100
 * to 599, followed by nothing or a blank. */
static int
cgi_status_is_valid(const char *status)
{
	return (status[0] >= '1') && (status[0] <= '5') && isdigit((unsigned char)status[1])
	       && isdigit((unsigned char)status[2])
	       && ((status[3] == '\0') || (status[3] == ' '));
}


/* Waits, until deadline_ns or the stop, for a program whose output has
 * ended to end too.  Its output ends when it closes its stdout, which its
 * exit does a moment before the program can be reaped; a program ended in
 * that moment would take with it the processes it leaves in its group on
 * purpose (end_and_reap_cgi_program, keep_cgi_group_left).  A program that
 * closes its output and runs on is ended at the deadline, as a silent one
 * is. */
static void
wait_for_cgi_program_end(struct mg_connection *conn,
                         pid_t pid,
                         uint64_t deadline_ns)
{
#if defined(_WIN32)
	while ((WaitForSingleObject((HANDLE)pid, SOCKET_TIMEOUT_QUANTUM) == WAIT_TIMEOUT)
	       && (monotonic_ns() < deadline_ns)
	       && STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)) {
	}
#else
	/* Its end makes a pidfd readable; where there are none, look every
	 * millisecond.  Either way the program is looked at without reaping
	 * it: end_and_reap_cgi_program reaps. */
	siginfo_t info;
	const struct timespec step = {0, 1000000};
	struct pollfd pfd;
#if defined(SYS_pidfd_open)
	pfd.fd = (int)syscall(SYS_pidfd_open, pid, 0);
#else
	pfd.fd = -1;
#endif
	pfd.events = POLLIN;
	for (;;) {
		uint64_t now = monotonic_ns();
		uint64_t left_ms;
		memset(&info, 0, sizeof(info));
		if ((waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
		    || (info.si_pid == pid) || (now >= deadline_ns)
		    || !STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)) {
			break;
		}
		left_ms = (deadline_ns - now) / 1000000u;
		if (pfd.fd >= 0) {
			(void)poll(&pfd,
			           1,
			           (left_ms < SOCKET_TIMEOUT_QUANTUM) ? (int)left_ms + 1
			                                              : SOCKET_TIMEOUT_QUANTUM);
		} else {
			(void)nanosleep(&step, NULL);
		}
	}
	if (pfd.fd >= 0) {
		close(pfd.fd);
	}
#endif
}


/* Ends the program, with everything in its process group, unless it has
 * ended by itself, then reaps it. */
static void
end_and_reap_cgi_program(pid_t pid)
{
	int status = 0;

	if (waitpid(pid, &status, WNOHANG) == 0) {
		end_cgi_program(pid);
		(void)waitpid(pid, &status, 0);
	}
#if defined(_WIN32)
	(void)CloseHandle((HANDLE)pid);
#endif
}


#if !defined(_WIN32)
/* A CGI program may leave processes running in its process group (in the
 * background, say) when it ends.  Such a group can be signalled safely only
 * while one of its members is a child of the server not yet reaped: until
 * every member is gone, no other process can get the group's ID, and only
 * the server reaps its own children.  When the server process is a child
 * subreaper (Linux's PR_SET_CHILD_SUBREAPER, which the application sets),
 * the children of an ended program become children of the server, so that
 * holds: such groups are kept, their members reaped as they end, and what
 * still runs at the stop is ended with them.  Otherwise another process
 * adopts them, no group is kept, and they are left alone. */

/* Reaps the members of process group pgid that are children of the server
 * and have ended.  Returns 1 if other children of the server are still in
 * the group, 0 if none is. */
static int
reap_cgi_group(pid_t pgid)
{
	siginfo_t info;

	for (;;) {
		memset(&info, 0, sizeof(info));
		if (waitid(P_PGID, (id_t)pgid, &info, WEXITED | WNOHANG) != 0) {
			return 0;
		}
		if (info.si_pid == 0) {
			return 1;
		}
	}
}


/* Reaps what has ended in the groups kept and forgets the groups with no
 * child of the server left in them.  Called with thread_mutex held. */
static void
reap_kept_cgi_groups(struct mg_context *ctx)
{
	unsigned i = 0;

	while (i < ctx->cgi_groups_left_count) {
		if (reap_cgi_group(ctx->cgi_groups_left[i])) {
			i++;
		} else {
			ctx->cgi_groups_left[i] =
			    ctx->cgi_groups_left[--ctx->cgi_groups_left_count];
		}
	}
}


/* Keeps the process group of a CGI program just reaped, if children of the
 * server are left in it, after reaping what has ended in the groups kept.
 * Without memory to keep it in, the group is left alone.  The first group
 * kept wakes the master, which then reaps the groups every quantum. */
static void
keep_cgi_group_left(struct mg_context *ctx, pid_t pgid)
{
	pid_t *grown;
	unsigned size;

	(void)pthread_mutex_lock(&ctx->thread_mutex);
	reap_kept_cgi_groups(ctx);
	if (reap_cgi_group(pgid)) {
		if (ctx->cgi_groups_left_count == ctx->cgi_groups_left_size) {
			size = (ctx->cgi_groups_left_size == 0)
			           ? 16
			           : (2 * ctx->cgi_groups_left_size);
			grown = (pid_t *)mg_realloc_ctx(ctx->cgi_groups_left,
			                                size * sizeof(pid_t),
			                                ctx);
			if (grown != NULL) {
				ctx->cgi_groups_left = grown;
				ctx->cgi_groups_left_size = size;
			}
		}
		if (ctx->cgi_groups_left_count < ctx->cgi_groups_left_size) {
			if (ctx->cgi_groups_left_count == 0) {
				pthread_cond_signal(&ctx->sq_empty);
			}
			ctx->cgi_groups_left[ctx->cgi_groups_left_count++] = pgid;
		}
	}
	(void)pthread_mutex_unlock(&ctx->thread_mutex);
}


/* At the stop, once no worker runs: ends every group kept and reaps its
 * members, those adopted while the others end included. */
static void
end_cgi_groups_left(struct mg_context *ctx)
{
	siginfo_t info;
	unsigned i;

	for (i = 0; i < ctx->cgi_groups_left_count; i++) {
		(void)kill(-ctx->cgi_groups_left[i], SIGKILL);
		while ((waitid(P_PGID, (id_t)ctx->cgi_groups_left[i], &info, WEXITED)
		        == 0)
		       || (ERRNO == EINTR)) {
		}
	}
	mg_free(ctx->cgi_groups_left);
	ctx->cgi_groups_left = NULL;
	ctx->cgi_groups_left_count = ctx->cgi_groups_left_size = 0;
}
#endif


/* From here on a stop can find and end the program for this connection
 * (mg_stop).  A stop that began before the program was recorded missed it:
 * it is ended here. */
static void
record_cgi_program(struct mg_connection *conn, pid_t pid)
{
	(void)pthread_mutex_lock(&conn->phys_ctx->thread_mutex);
	conn->cgi_pid = pid;
	if (!STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)) {
		end_cgi_program(pid);
	}
	(void)pthread_mutex_unlock(&conn->phys_ctx->thread_mutex);
}


/* Forgets the program, then ends and reaps it, keeping what it leaves in
 * its process group.  It is forgotten first: a stop must never signal a
 * process ID that may already belong to someone else. */
static void
finish_cgi_program(struct mg_connection *conn, pid_t pid)
{
	(void)pthread_mutex_lock(&conn->phys_ctx->thread_mutex);
	conn->cgi_pid = 0;
	(void)pthread_mutex_unlock(&conn->phys_ctx->thread_mutex);
	end_and_reap_cgi_program(pid);
#if !defined(_WIN32)
	keep_cgi_group_left(conn->phys_ctx, pid);
#endif
}


/* Opens one of a program's pipes: close-on-exec from the start outside
 * Windows, so that a program another worker starts meanwhile does not
 * inherit it.  0 on failure, errno set. */
static int
open_cgi_pipe(int fd[2])
{
#if defined(_WIN32)
	return _pipe(fd, CGI_PIPE_SIZE, _O_BINARY) == 0;
#else
	return pipe2(fd, O_CLOEXEC) == 0;
#endif
}


/* Local (static) function assumes all arguments are valid. */
static void
handle_cgi_request(struct mg_connection *conn,
                   const char *prog,
                   int cgi_config_idx)
{
	char *buf;
	size_t buflen;
	int headers_len, data_len, i, truncated;
	int fdin[2] = {-1, -1}, fdout[2] = {-1, -1}, fderr[2] = {-1, -1};
	const char *status, *status_text;
	int has_date;
	char *pbuf, dir[UTF8_PATH_MAX], *p;
	struct mg_request_info ri;
	struct cgi_environment blk;
	struct cgi_pipes pipes;
	pid_t pid = (pid_t)-1;
	struct process_control_data *proc = NULL;
	uint64_t timeout_ns = (uint64_t)(request_timeout_seconds(conn) * 1.0E9);

#if defined(USE_TIMERS)
	double cgi_timeout;
	if (conn->dom_ctx->config[CGI_TIMEOUT + cgi_config_idx]) {
		/* Get timeout in seconds */
		cgi_timeout =
		    atof(conn->dom_ctx->config[CGI_TIMEOUT + cgi_config_idx]) * 0.001;
	} else {
		cgi_timeout =
		    atof(config_options[REQUEST_TIMEOUT].default_value) * 0.001;
	}

#endif

	buf = NULL;
	buflen = conn->phys_ctx->max_request_size;
	memset(&pipes, 0, sizeof(pipes));
	pipes.in = -1;
	i = prepare_cgi_environment(conn, prog, &blk, cgi_config_idx);
	if (i != 0) {
		blk.buf = NULL;
		blk.var = NULL;
		goto done;
	}

	/* CGI must be executed in its own directory. 'dir' must point to the
	 * directory containing executable program, 'p' must point to the
	 * executable program name relative to 'dir'. */
	(void)mg_snprintf(conn, &truncated, dir, sizeof(dir), "%s", prog);

	if (truncated) {
		mg_cry_internal(conn, "Error: CGI program \"%s\": Path too long", prog);
		mg_send_http_error(conn, 500, "Error: %s", "CGI path too long");
		goto done;
	}

	if ((p = strrchr(dir, '/')) != NULL) {
		*p++ = '\0';
	} else {
		dir[0] = '.';
		dir[1] = '\0';
		p = (char *)prog;
	}

	if (!open_cgi_pipe(fdin) || !open_cgi_pipe(fdout) || !open_cgi_pipe(fderr)) {
		status = strerror(ERRNO);
		mg_cry_internal(
		    conn,
		    "Error: CGI program \"%s\": Can not create CGI pipes: %s",
		    prog,
		    status);
		mg_send_http_error(conn,
		                   500,
		                   "Error: Cannot create CGI pipe: %s",
		                   status);
		goto done;
	}

	proc = (struct process_control_data *)
	    mg_malloc_ctx(sizeof(struct process_control_data), conn->phys_ctx);
	if (proc == NULL) {
		mg_cry_internal(conn, "Error: CGI program \"%s\": Out or memory", prog);
		mg_send_http_error(conn, 500, "Error: Out of memory [%s]", prog);
		goto done;
	}

	DEBUG_TRACE("CGI: spawn %s %s\n", dir, p);
	pid = spawn_process(
	    conn, p, blk.buf, blk.var, fdin, fdout, fderr, dir, cgi_config_idx);

	if (pid == (pid_t)-1) {
		status = strerror(ERRNO);
		mg_cry_internal(
		    conn,
		    "Error: CGI program \"%s\": Can not spawn CGI process: %s",
		    prog,
		    status);
		mg_send_http_error(conn, 500, "Error: Cannot spawn CGI process");
		mg_free(proc);
		proc = NULL;
		goto done;
	}

	/* Store data in shared process_control_data */
	proc->pid = pid;
	proc->references = 1;

	record_cgi_program(conn, pid);

#if defined(USE_TIMERS)
	if (cgi_timeout > 0.0) {
		proc->references = 2;

		// Start a timer for CGI
		timer_add(conn->phys_ctx,
		          cgi_timeout /* in seconds */,
		          0.0,
		          1,
		          abort_cgi_process,
		          (void *)proc,
		          NULL);
	}
#endif

	/* Parent closes only one side of the pipes.
	 * If we don't mark them as closed, close() attempt before
	 * return from this function throws an exception on Windows.
	 * Windows does not like when closed descriptor is closed again. */
	(void)close(fdin[0]);
	(void)close(fdout[1]);
	(void)close(fderr[1]);
	fdin[0] = fdout[1] = fderr[1] = -1;

	pipes.conn = conn;
	pipes.started_ns = monotonic_ns();
	pipes.prog = prog;
	pipes.in = fdin[1]; /* closed by the relay once the body is handed over */
	pipes.out = fdout[0];
	pipes.err = fderr[0];
	fdin[1] = -1;

	if (!cgi_start_input(&pipes)) {
		mg_cry_internal(conn,
		                "Error: CGI program \"%s\": Forward body data failed",
		                prog);
		goto done;
	}

	/* Now read CGI reply into a buffer, while the request body goes to the
	 * program. We need to set correct status code, thus we need to see all
	 * HTTP headers first. Do not send anything back to client, until we
	 * buffer in all HTTP headers. */
	data_len = 0;
	buf = (char *)mg_malloc_ctx(buflen, conn->phys_ctx);
	if (buf == NULL) {
		mg_send_http_error(conn,
		                   500,
		                   "Error: Not enough memory for CGI buffer (%u bytes)",
		                   (unsigned int)buflen);
		mg_cry_internal(
		    conn,
		    "Error: CGI program \"%s\": Not enough memory for buffer (%u "
		    "bytes)",
		    prog,
		    (unsigned int)buflen);
		goto done;
	}

	DEBUG_TRACE("CGI: %s", "wait for response");
	headers_len = cgi_read_header_block(
	    &pipes, buf, (int)buflen, &data_len, timeout_ns);
	DEBUG_TRACE("CGI: response: %li", (signed long)headers_len);

	if ((headers_len <= 0)
	    && !STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)) {
		/* Cut by the server's stop, not a fault of the program. */
		goto done;
	}
	if (headers_len < CGI_MALFORMED) {
		cgi_send_failure(&pipes, headers_len);
		goto done;
	}
	if ((headers_len == CGI_OUTPUT_ENDED) && (data_len == 0)) {
		/* No reply at all: the gateway's fault as the client sees it. */
		mg_cry_internal(conn,
		                "Error: CGI program \"%s\" ended without a reply",
		                prog);
		mg_send_http_error(conn,
		                   502,
		                   "Error: CGI program \"%s\" sent no reply.",
		                   prog);
		goto done;
	}
	if (headers_len <= 0) {
		if (pipes.err_logged > 0) {
			/* The program's error message is in the log; don't send it
			 * back to the client */
			mg_send_http_error(conn,
			                   500,
			                   "Error: CGI program \"%s\" failed.",
			                   prog);
		} else {
			/* CGI program did not explicitly send an error, but a broken
			 * respon header */
			mg_cry_internal(conn,
			                "Error: CGI program sent malformed or too big "
			                "(>%u bytes) HTTP headers: [%.*s]",
			                (unsigned)buflen,
			                data_len,
			                buf);

			mg_send_http_error(conn,
			                   500,
			                   "Error: CGI program sent malformed or too big "
			                   "(>%u bytes) HTTP headers: [%.*s]",
			                   (unsigned)buflen,
			                   data_len,
			                   buf);
		}

		/* in both cases, abort processing CGI */
		goto done;
	}

	pbuf = buf;
	buf[headers_len - 1] = '\0';
	ri.num_headers = parse_http_headers(&pbuf, ri.http_headers);

	/* Make up and send the status line.  The reply's framing is the
	 * server's: every connection closes after its reply, so the close ends
	 * the body, and the program's own Content-Length or Transfer-Encoding
	 * (which may not match what it writes) is not passed on. */
	status_text = "";
	if ((status = get_header(ri.http_headers, ri.num_headers, "Status"))
	    != NULL) {
		if (!cgi_status_is_valid(status)) {
			mg_cry_internal(conn,
			                "Error: CGI program \"%s\" sent an invalid "
			                "status: [%s]",
			                prog,
			                status);
			mg_send_http_error(conn,
			                   502,
			                   "Error: CGI program \"%s\" failed.",
			                   prog);
			goto done;
		}
		conn->status_code = atoi(status);
		status_text = status + 3;
		while (*status_text == ' ') {
			status_text++;
		}
	} else if (get_header(ri.http_headers, ri.num_headers, "Location")
	           != NULL) {
		/* A redirect without a status: 302 Found, for a local path too.
		 * Serving a local path in place of the program's reply (RFC 3875
		 * 6.2.2) would run a second request inside this one, past the
		 * checks a request gets before it is served; the browser's own
		 * request for it gets them all. */
		conn->status_code = 302;
	} else {
		conn->status_code = 200;
	}
	if (*status_text == '\0') {
		status_text = mg_get_response_code_text(conn, conn->status_code);
	}
	conn->must_close = 1;

	DEBUG_TRACE("CGI: response %u %s", conn->status_code, status_text);

	(void)mg_printf(conn, "HTTP/1.1 %d %s\r\n", conn->status_code, status_text);

	/* Send headers */
	has_date = 0;
	for (i = 0; i < ri.num_headers; i++) {
		const char *name = ri.http_headers[i].name;
		if (!mg_strcasecmp(name, "Status") || !mg_strcasecmp(name, "Content-Length")
		    || !mg_strcasecmp(name, "Transfer-Encoding")
		    || !mg_strcasecmp(name, "Connection")) {
			continue;
		}
		if (!mg_strcasecmp(name, "Date")) {
			has_date = 1;
		}
		mg_printf(conn, "%s: %s\r\n", name, ri.http_headers[i].value);
	}
	if (!has_date) {
		time_t now = time(NULL);
		char date[64];
		gmt_time_string(date, sizeof(date), &now);
		mg_printf(conn, "Date: %s\r\n", date);
	}
	mg_write(conn, "Connection: close\r\n\r\n", 21);

	/* A reply to HEAD has no content: the program runs as for GET, and
	 * what it writes after its header block is read and dropped. */
	pipes.discard_output = !strcmp(conn->request_info.request_method, "HEAD");
	if (!pipes.discard_output) {
		/* Send chunk of data that may have been read after the headers */
		mg_write(conn, buf + headers_len, (size_t)(data_len - headers_len));
	}

	/* Read the rest of CGI output and send to the client */
	DEBUG_TRACE("CGI: %s", "forward all data");
	if (cgi_forward_reply(&pipes, timeout_ns)) {
		wait_for_cgi_program_end(conn, pid, monotonic_ns() + timeout_ns);
	} else if (STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)) {
		/* A reply cut short must not look whole. */
		conn->must_close = 1;
	}
	DEBUG_TRACE("CGI: %s", "all data sent");

done:
	mg_free(blk.var);
	mg_free(blk.buf);
	if (pipes.counted_long) {
		mg_atomic_dec(&conn->phys_ctx->long_cgi_replies);
	}

	if (pid != (pid_t)-1) {
		finish_cgi_program(conn, pid);
		if (mg_atomic_dec(&proc->references) == 0) {
			mg_free(proc);
		}
	}

	if (fdin[0] != -1) {
		close(fdin[0]);
	}
	if (fdout[1] != -1) {
		close(fdout[1]);
	}
	if (fderr[1] != -1) {
		close(fderr[1]);
	}

	if (fdin[1] != -1) {
		close(fdin[1]);
	}
	if (pipes.in != -1) {
		close(pipes.in);
	}
	if (fdout[0] != -1) {
		close(fdout[0]);
	}
	if (fderr[0] != -1) {
		close(fderr[0]);
	}

	mg_free(buf);
}


/* Carries out an SSI page's #exec: the command's output goes into the page
 * where the tag stood.  The command runs as a CGI program does, with the
 * same bounds: its own process group (the Job Object on Windows), ended
 * once it has written nothing for the request timeout, ended at a stop, its
 * standard error to the log within the same limits, and what it leaves in
 * its group kept and ended at the stop.  Its standard input is empty. */
static void
relay_ssi_command(struct mg_connection *conn, const char *command)
{
	int fdin[2] = {-1, -1}, fdout[2] = {-1, -1}, fderr[2] = {-1, -1};
	uint64_t timeout_ns = (uint64_t)(request_timeout_seconds(conn) * 1.0E9);
	struct cgi_pipes pipes;
	pid_t pid = (pid_t)-1;

	memset(&pipes, 0, sizeof(pipes));
	if (!open_cgi_pipe(fdin) || !open_cgi_pipe(fdout) || !open_cgi_pipe(fderr)) {
		mg_cry_internal(conn, "Cannot SSI #exec: [%s]: %s", command, strerror(ERRNO));
		goto done;
	}
	pid = spawn_command(conn, command, fdin, fdout, fderr);
	if (pid == (pid_t)-1) {
		mg_cry_internal(conn, "Cannot SSI #exec: [%s]: %s", command, strerror(ERRNO));
		goto done;
	}
	record_cgi_program(conn, pid);
	(void)close(fdin[0]);
	(void)close(fdout[1]);
	(void)close(fderr[1]);
	(void)close(fdin[1]); /* its input is empty */
	fdin[0] = fdin[1] = fdout[1] = fderr[1] = -1;

	pipes.conn = conn;
	pipes.prog = command;
	pipes.in = -1;
	pipes.out = fdout[0];
	pipes.err = fderr[0];
	pipes.started_ns = monotonic_ns();
	if (cgi_forward_reply(&pipes, timeout_ns)) {
		wait_for_cgi_program_end(conn, pid, monotonic_ns() + timeout_ns);
	} else if (STOP_FLAG_IS_ZERO(&conn->phys_ctx->stop_flag)) {
		mg_cry_internal(conn, "SSI #exec: [%s] ended: no output in time", command);
	}

	finish_cgi_program(conn, pid);

done:
	if (pipes.counted_long) {
		mg_atomic_dec(&conn->phys_ctx->long_cgi_replies);
	}
	for (int i = 0; i < 2; i++) {
		if (fdin[i] != -1) {
			close(fdin[i]);
		}
		if (fdout[i] != -1) {
			close(fdout[i]);
		}
		if (fderr[i] != -1) {
			close(fderr[i]);
		}
	}
}
