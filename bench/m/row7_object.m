% The port object (subject 'object'), the bare call forms ('uartbox', at
% each of sleeps, recorded as bare_s<Sleep>) and the peer: processor use
% while a port is open and nothing is read, a PING line's and an ENQ
% byte's round trip, per-call costs (object and peer), and intake of a
% BURST. The object has no Sleep (its reader waits on the device), so it
% and the peer run once. The object reads the BURST in counts of chunk
% bytes, the bare call forms take Getc as fast as they can, the peer reads
% what NumBytesAvailable offers.
% Needs subj, sleeps, repset, nbytes, secs, opens, per_open, out, work.
fid = fopen(out, 'a');
chunk = 65536;
warning('off', 'uartbox:timeout');
if ~strcmp(subj, 'uartbox'), sleeps = 0; end
for rep = repset
  rand('seed', 17 + rep);
  % A just-started Octave spends a few percent of its first second, so the
  % baseline comes after it.
  pause(1);
  c = cputime; t = tic; pause(secs); base_idle = (cputime - c) / toc(t) * 100;
  bx_emit(fid, 'object', 'baseline', subj, 'octave_idle_pct', base_idle, rep);
  for s = sleeps
    who = subj;
    if strcmp(subj, 'uartbox'), who = sprintf('bare_s%d', s); end
    h = bx_open(subj, 115200, s);
    if ~isempty(h), configureTerminator(h, 'LF'); end
    pause(0.3);
    c = cputime; t = tic; pause(secs); v = (cputime - c) / toc(t) * 100;
    bx_emit(fid, 'object', 'idle', who, 'cpu_pct', v - base_idle, rep);
    bx_close(h); clear h

    % The call forms' round trip keeps to one of two times for a whole
    % open, so the requests are spread over several opens and each open's
    % median is kept. About half the peer's readline calls wait out its
    % Timeout twice, whether or not the line is there, so it gets fewer
    % lines.
    for kind = {'line', 'byte'}
      n = per_open;
      if strcmp(subj, 'peer') && strcmp(kind{1}, 'line'), n = min(per_open, 5); end
      lat = []; medians = []; sent = 0;
      for o = 1:opens
        h = bx_open(subj, 115200, s);
        if ~isempty(h), configureTerminator(h, 'LF'); end
        % Stratified gaps, as in the latency row: the requests' times cover
        % the call forms' reader period evenly.
        gaps = max(s, 2) / 1000 * (randperm(n) - 0.5) / n;
        mine = [];
        for i = 1:n
          bx_busy(gaps(i));
          t = tic;
          if strcmp(kind{1}, 'line')
            ok = strcmp(bx_line(h, 'PING', 1), 'PONG');
          else
            ok = isequal(bx_byte(h, 5, 1), 6);
          end
          sent = sent + 1;
          if ok, mine(end + 1) = toc(t) * 1000; end
        end
        bx_close(h); clear h
        if ~isempty(mine), medians(end + 1) = median(mine); lat = [lat mine]; end
      end
      cond = [kind{1} ' round trip'];
      bx_emit(fid, 'object', cond, who, 'answered', numel(lat) / sent, rep);
      if isempty(lat), continue; end
      bx_emit(fid, 'object', cond, who, 'median_ms', median(lat), rep);
      bx_emit(fid, 'object', cond, who, 'p99_ms', prctile(lat, 99), rep);
      % Two modes when the opens' medians lie more than 3x apart, split at
      % their geometric mean.
      fast = medians; slow = [];
      if max(medians) > 3 * min(medians)
        cut = sqrt(min(medians) * max(medians));
        fast = medians(medians < cut); slow = medians(medians >= cut);
      end
      bx_emit(fid, 'object', cond, who, 'fast_ms', median(fast), rep);
      if ~isempty(slow), bx_emit(fid, 'object', cond, who, 'slow_ms', median(slow), rep); end
      bx_emit(fid, 'object', cond, who, 'fast_opens_pct', 100 * numel(fast) / numel(medians), rep);
      printf('object row, %s rep %d: %s round trip median %.3f ms, opens'' medians %s\n', ...
             who, rep, kind{1}, median(lat), mat2str(medians, 3));
    end

    % Per call, with bytes waiting: read(p, 1) and NumBytesAvailable, 2000
    % of each, then delete.
    if ~strcmp(subj, 'uartbox')
      h = bx_open(subj, 115200, s);
      bx_write(h, sprintf('BURST 2100 %d\n', 7));
      t = tic;
      while h.NumBytesAvailable < 2100 && toc(t) < 5
        pause(0.01);
      end
      us = zeros(1, 2000);
      for i = 1:2000, t = tic; read(h, 1); us(i) = toc(t) * 1e6; end
      bx_emit(fid, 'object', 'per call', who, 'read1_us', median(us), rep);
      for i = 1:2000, t = tic; h.NumBytesAvailable; us(i) = toc(t) * 1e6; end
      bx_emit(fid, 'object', 'per call', who, 'avail_us', median(us), rep);
      % The peer has no delete; clear is how it closes.
      if strcmp(subj, 'peer')
        t = tic; clear h; ms = toc(t) * 1000;
      else
        t = tic; delete(h); ms = toc(t) * 1000;
        clear h
      end
      bx_emit(fid, 'object', 'per call', who, 'delete_ms', ms, rep);
    end

    h = bx_open(subj, 115200, s);
    got = zeros(1, nbytes + 65536);
    have = 0;
    seed = 400 + rep;
    t0 = tic;
    bx_write(h, sprintf('BURST %d %d\n', nbytes, seed));
    last = toc(t0);
    short = false;
    while have < nbytes && ~short && toc(t0) - last < 2 && toc(t0) < 120
      if strcmp(subj, 'object')
        % A short read timed out: bytes the object lost never come.
        ask = min(chunk, nbytes - have);
        d = read(h, ask);
        short = numel(d) < ask;
      else
        d = bx_read(h, false);
      end
      k = min(numel(d), numel(got) - have);
      if k > 0 || short
        got(have + 1:have + k) = d(1:k);
        have = have + k;
        last = toc(t0);
      end
    end
    bx_close(h); clear h
    f = fullfile(work, sprintf('object-%s-%d', who, rep));
    g = fopen([f '.bin'], 'w'); fwrite(g, got(1:have), 'uint8'); fclose(g);
    g = fopen([f '.drains'], 'w'); fprintf(g, '%.6f %d\n', time(), have); fclose(g);
    bx_emit(fid, 'object', 'intake', who, 'rate_Bps', have / last, rep);
    fprintf(fid, 'CHECK\tobject\tintake\t%s\t%d\t%d\t-%d\t%s\t0\n', who, rep, seed, nbytes, f);
    printf('object row, %s rep %d: idle %.2f %%, intake %.0f B/s\n', who, rep, v - base_idle, have / last);
  end
end
fclose(fid);
