# Shared by the bench scripts: source it after setting $work.

# Stops a process the script started in the background (none when the pid is
# empty) and waits for it.
stop_pid() {
  [[ -n "$1" ]] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}

# A free loopback port, never one this run already handed out.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && ! grep -qw "$p" "$work/ports" 2>/dev/null; then
      echo "$p" >> "$work/ports"
      echo "$p"
      return
    fi
  done
  return 1
}

# The start of an nginx configuration for a throughput comparison, up to and
# inside the http block; the caller writes its own types and server block.
nginx_conf_head() {
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root;"
  cat <<EOF
$user_line
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/ng-body;
  proxy_temp_path $work/ng-proxy;
  fastcgi_temp_path $work/ng-fastcgi;
  uwsgi_temp_path $work/ng-uwsgi;
  scgi_temp_path $work/ng-scgi;
EOF
}
