% Random calls, each caught, before and after an Init, against the
% simulated device: Octave must come through every one, and the port must
% still talk afterwards.
seed = str2double(getenv('UARTBOX_E2E_FUZZ_SEED'));
rand('twister', seed);
n = str2double(getenv('UARTBOX_E2E_FUZZ_CALLS'));
returned = 0;
raised = 0;
opened = false;
for i = 1:n
  if rand() < 0.01
    clear uartbox
    opened = false;
  end
  % The second half runs on the open port, opened again after a clear.
  if i >= n / 2 && ~opened
    try, uartbox('COM1', 115200, 8, 0, 1, 0, 10); catch, end
    opened = true;
  end
  nargs = randi(11) - 1;
  args = cell(1, nargs);
  for k = 1:nargs
    args{k} = fuzz_arg(k);
  end
  try
    switch randi(6) - 1
      case 0, uartbox(args{:});
      case 1, a = uartbox(args{:});
      case 2, [a, b] = uartbox(args{:});
      case 3, [a, b, c] = uartbox(args{:});
      case 4, [a, b, c, d] = uartbox(args{:});
      otherwise, [a, b, c, d, e] = uartbox(args{:});
    end
    returned = returned + 1;
  catch
    raised = raised + 1;
  end
end
clear uartbox
uartbox('COM1', 115200, 8, 0, 1, 0, 10);
uartbox(uint8(sprintf('\nPING\n')));  % ends any line the junk left open
[buf, ok] = read_until(@(b) ~isempty(strfind(char(b), 'PONG')), 5);
if ok
  printf('fuzz: still talking: PONG\n');
end
clear uartbox
printf('fuzz: %d calls, %d returned, %d raised\n', n, returned, raised);
