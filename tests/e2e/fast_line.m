% A device paced at E2E_BAUD (10 bits a byte) streams a seeded burst of
% E2E_BYTES while the program takes Getc after pause(E2E_PERIOD), the loop
% everyone writes; E2E_SLEEP, when set, is Init's Sleep. Every byte must
% arrive once and in order whenever the program kept pace: no interval
% between two Getc calls (or between the request and the first Getc) in
% which the line carried more than 14000 bytes. A run that lost bytes in
% an interval longer than that, or while its threads waited for a
% processor longer than the room left beside it covers, is not judged.
baud = str2double(getenv('E2E_BAUD'));
n = str2double(getenv('E2E_BYTES'));
period = str2double(getenv('E2E_PERIOD'));
if isempty(getenv('E2E_SLEEP'))
  uartbox('COM1', baud, 8, 0, 1, 0);
else
  uartbox('COM1', baud, 8, 0, 1, 0, str2double(getenv('E2E_SLEEP')));
end
% The answer cannot start before the request is written: the first
% interval counts from there.
t0 = tic;
waited = cpu_waited();  % before the request, then after each Getc
uartbox(uint8(sprintf('BURST %d 7\n', n)));
got = zeros(1, n);
have = 0;
sizes = [];
calls = [];  % when each Getc returned
upto = [];   % bytes delivered up to and including each Getc
% The whole burst is on the line after n / rate seconds; a little later
% every byte that is coming has come.
limit = n / (baud / 10) + 3;
while have < n && toc(t0) < limit
  pause(period);
  d = uartbox([]);
  calls(end + 1) = toc(t0);
  k = min(numel(d), n - have);
  got(have + 1:have + k) = d(1:k);
  have = have + numel(d);
  upto(end + 1) = have;
  sizes(end + 1) = numel(d);
  waited(end + 1) = cpu_waited();
end
expected = simseq(n, 7);
gaps = diff([0, calls]);
if have == n && isequal(got, expected)
  printf('fast line: %d bytes in order\n', n);
else
  % Bytes the ring could not keep are missing just before the first wrong
  % byte of the Getc that followed: the run is judged by that interval.
  m = min(have, n);
  bad = find(got(1:m) ~= expected(1:m), 1);
  if isempty(bad)
    bad = m + 1;
  end
  call = find(upto >= bad, 1);
  if isempty(call)
    call = numel(upto);
  end
  held = 0;
  if call > 0
    held = gaps(call);
  end
  line = round(held * baud / 10);
  % Getc returns up to 16383 bytes and up to 8192 more wait in the driver
  % for the next one: over a Getc interval of 14000 that leaves room for
  % the reader's pass to come that much late. Time the process's threads
  % spent waiting for a processor over this interval and the one before
  % (where that pass was due) may have made it later.
  stalled = waited(call + 1) - waited(max(call - 1, 1));
  if line > 14000
    printf('fast line: not judged, the program was held %d ms (%d bytes of line) before Getc %d\n', ...
           round(1000 * held), line, call);
  elseif stalled * baud / 10 > 16383 + 8192 - 14000
    printf('fast line: not judged, its threads waited %d ms for a processor around Getc %d\n', ...
           round(1000 * stalled), call);
  else
    printf('fast line: %d of %d bytes, first difference at %d (Getc %d, %d ms after the one before)\n', ...
           have, n, bad, call, round(1000 * held));
  end
end
busy = sizes(sizes > 0);
printf('bytes per Getc: median %d, largest %d, over %d calls, longest gap %d ms\n', ...
       round(median(busy)), max(busy), numel(busy), round(1000 * max(gaps)));
clear uartbox
