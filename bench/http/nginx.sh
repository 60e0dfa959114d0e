# The nginx configurations of the benchmarks, sourced by bench/http/lib.sh and bench/compare.sh
# (bash): nginx beside our server logs every request to a file, as a production set-up does.
# NGINX_LOG says which line: "combined" (nginx's default, about 90 bytes) or "json" (the fields
# of our "request complete" line, about 240 bytes, so that nginx logs as much as we do).

# The fields of our "request complete" line, for NGINX_LOG=json (nginx's times have whole
# seconds; the session fields are an anonymous visitor's).
NGINX_JSON_LINE='{"time":"$time_iso8601","level":"INFO","msg":"request complete","method":"$request_method","path":"$uri","status":$status,"latency_ms":$request_time,"request_id":"$request_id","parse_status":"anonymous","customer_id":null,"cart_id":null}'

# nginx_conf NAME WORKERS ACCESS_LOG HTTP_BODY: a private nginx configuration in DIR/NAME.conf,
# its files under DIR (ACCESS_LOG "on" writes the access log to DIR/logs/NAME.access.log).
nginx_conf() {
  local name=$1 workers=$2 access=$3 body=$4 log="access_log off;"
  if [[ $access == on ]]; then
    case ${NGINX_LOG:-combined} in
      combined) log="access_log $DIR/logs/$name.access.log;" ;;
      json) log="log_format line escape=json '$NGINX_JSON_LINE';
  access_log $DIR/logs/$name.access.log line;" ;;
      *) echo "NGINX_LOG is combined or json" >&2; exit 1 ;;
    esac
  fi
  cat >"$DIR/$name.conf" <<CONF
worker_processes $workers;
daemon off;
pid $DIR/$name.pid;
error_log $DIR/logs/$name.error.log warn;
events { worker_connections 4096; }
http {
  $log
  client_body_temp_path $DIR/$name.body;
  proxy_temp_path $DIR/$name.proxy;
  fastcgi_temp_path $DIR/$name.fcgi;
  uwsgi_temp_path $DIR/$name.uwsgi;
  scgi_temp_path $DIR/$name.scgi;
  keepalive_requests 1000000;
  $body
}
CONF
}
