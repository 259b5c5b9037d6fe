% The port object (subject 'object'), the bare call forms ('uartbox') at the
% same Sleep and the peer: processor use while a port is open and nothing
% is read, a PING line's round trip, and intake of a BURST. The object
% reads the BURST in counts of chunk bytes, the bare call forms take Getc
% as fast as they can, the peer reads what NumBytesAvailable offers.
% Needs subj, sleeps, repset, nbytes, secs, out, work.
fid = fopen(out, 'a');
chunk = 65536;
warning('off', 'uartbox:timeout');
for rep = repset
  rand('seed', 17 + rep);
  % A just-started Octave spends a few percent of its first second, so the
  % baseline comes after it.
  pause(1);
  c = cputime; t = tic; pause(secs); base_idle = (cputime - c) / toc(t) * 100;
  bx_emit(fid, 'object', 'baseline', subj, 'octave_idle_pct', base_idle, rep);
  for s = sleeps
    at = sprintf(', Sleep %d', s);
    if strcmp(subj, 'peer'), at = ''; end
    % A line's round trip keeps to one of two times for the whole of an
    % open (about 0.1 or 1.2 ms for the call forms here), so the requests
    % are spread over several opens. The first open also measures the
    % processor, the last one the intake.
    opens = 4;
    per_open = 50;
    % About half the peer's readline calls wait out its Timeout twice,
    % whether or not the line is there, so it gets fewer.
    if strcmp(subj, 'peer'), per_open = 5; end
    lat = [];
    sent = 0;
    for o = 1:opens
      h = bx_open(subj, 115200, s);
      if ~isempty(h), configureTerminator(h, 'LF'); end
      if o == 1
        pause(0.3);
        c = cputime; t = tic; pause(secs); v = (cputime - c) / toc(t) * 100;
        bx_emit(fid, 'object', ['idle' at], subj, 'cpu_pct', v - base_idle, rep);
      end
      % Stratified gaps, as in the latency row: the requests' times cover
      % the reader's period evenly.
      gaps = max(s, 2) / 1000 * (randperm(per_open) - 0.5) / per_open;
      for i = 1:per_open
        bx_busy(gaps(i));
        t = tic;
        answer = bx_line(h, 'PING', 1);
        sent = sent + 1;
        if strcmp(answer, 'PONG'), lat(end + 1) = toc(t) * 1000; end
      end
      if o < opens
        bx_close(h); clear h
      end
    end
    bx_emit(fid, 'object', ['round trip' at], subj, 'median_ms', median(lat), rep);
    bx_emit(fid, 'object', ['round trip' at], subj, 'p99_ms', prctile(lat, 99), rep);
    bx_emit(fid, 'object', ['round trip' at], subj, 'answered', numel(lat) / sent, rep);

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
    f = fullfile(work, sprintf('object-%s-%d-%d', subj, s, rep));
    g = fopen([f '.bin'], 'w'); fwrite(g, got(1:have), 'uint8'); fclose(g);
    g = fopen([f '.drains'], 'w'); fprintf(g, '%.6f %d\n', time(), have); fclose(g);
    bx_emit(fid, 'object', ['intake' at], subj, 'rate_Bps', have / last, rep);
    fprintf(fid, 'CHECK\tobject\t%s\t%s\t%d\t%d\t-%d\t%s\t0\n', ['intake' at], subj, rep, seed, nbytes, f);
    printf('object row, %s%s rep %d: idle %.2f %%, round trip median %.2f ms, intake %.0f B/s\n', ...
           subj, at, rep, v - base_idle, median(lat), have / last);
  end
end
fclose(fid);
