% A device paced at E2E_BAUD (10 bits a byte) streams a seeded burst of
% E2E_BYTES while the program takes Getc after pause(E2E_PERIOD), the loop
% everyone writes; E2E_SLEEP, when set, is Init's Sleep. Every byte must
% arrive once and in order whenever the program kept pace: no interval
% between two Getc calls in which the line carried more than 12000 bytes.
% A run that lost bytes while the machine held the program longer than
% that is not judged.
baud = str2double(getenv('E2E_BAUD'));
n = str2double(getenv('E2E_BYTES'));
period = str2double(getenv('E2E_PERIOD'));
if isempty(getenv('E2E_SLEEP'))
  uartbox('COM1', baud, 8, 0, 1, 0);
else
  uartbox('COM1', baud, 8, 0, 1, 0, str2double(getenv('E2E_SLEEP')));
end
uartbox(uint8(sprintf('BURST %d 7\n', n)));
got = zeros(1, n);
have = 0;
sizes = [];
gaps = [];
t0 = tic;
last = toc(t0);
% The whole burst is on the line after n / rate seconds; a little later
% every byte that is coming has come.
limit = n / (baud / 10) + 3;
while have < n && toc(t0) < limit
  pause(period);
  d = uartbox([]);
  now_s = toc(t0);
  if have > 0
    gaps(end + 1) = now_s - last;
  end
  last = now_s;
  k = min(numel(d), n - have);
  got(have + 1:have + k) = d(1:k);
  have = have + numel(d);
  sizes(end + 1) = numel(d);
end
expected = simseq(n, 7);
widest = round(max(gaps) * baud / 10);
complete = have == n && isequal(got, expected);
if complete
  printf('fast line: %d bytes in order\n', n);
elseif widest > 12000
  printf('fast line: not judged, the program was held %d ms (%d bytes of line)\n', ...
         round(1000 * max(gaps)), widest);
else
  bad = find(got ~= expected, 1);
  printf('fast line: %d of %d bytes, first difference at %d\n', have, n, bad);
end
busy = sizes(sizes > 0);
printf('bytes per Getc: median %d, largest %d, over %d calls, longest gap %d ms\n', ...
       round(median(busy)), max(busy), numel(busy), round(1000 * max(gaps)));
clear uartbox
