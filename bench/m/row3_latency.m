% Request to reply: Putc one byte, poll Getc until the answer is there.
% A busy gap before each request, spread evenly over the reader's period,
% keeps the request's time unrelated to the reader's poll, as for a user.
% Needs subj, sleeps, repset, out.
fid = fopen(out, 'a');

for rep = repset
  rand('seed', 7 + rep);
  for s = sleeps
    h = bx_open(subj, 115200, s);
    count = 200;
    if s >= 100, count = 40; elseif s >= 10, count = 100; end
    lat = [];
    % Stratified gaps: the request times cover the reader's period evenly.
    gaps = max(s, 2) / 1000 * (randperm(count) - 0.5) / count;
    for i = 1:count
      bx_busy(gaps(i));
      t = tic;
      bx_write(h, 5);
      d = [];
      while isempty(d) && toc(t) < 2
        d = bx_read(h);
      end
      if ~isempty(d), lat(end + 1) = toc(t) * 1000; end
    end
    bx_close(h); clear h
    cond = sprintf('Sleep %d', s);
    if ~strcmp(subj, 'uartbox'), cond = 'any'; end
    bx_emit(fid, 'latency', cond, subj, 'median_ms', median(lat), rep);
    bx_emit(fid, 'latency', cond, subj, 'p99_ms', prctile(lat, 99), rep);
    bx_emit(fid, 'latency', cond, subj, 'answered', numel(lat) / count, rep);
    printf('latency %s %s rep %d: median %.2f ms\n', subj, cond, rep, median(lat));
  end
end
fclose(fid);
