% Getflag against the modem inputs uartsim's USB adapters report, in the
% lab's guest (usb_check.sh): COM1 the FTDI one, COM2 the CDC-ACM one,
% whose driver reports CTS on whatever the device says. Prints one line
% per port; exits 1 after a failure.
ports = {'COM1', 'COM2'};
ctsFixed = [0 1];
rows = [0 1 0 1; 1 0 1 0; 0 0 1 1; 1 1 0 1];
fails = 0;
for k = 1:2
  uartbox(ports{k}, 115200, 8, 0, 1, 0);
  bad = '';
  for r = 1:size(rows, 1)
    want = rows(r, :);
    if ctsFixed(k)
      want(1) = 1;
    end
    uartbox(uint8(sprintf('LINES %d %d %d %d\n', rows(r, :))));
    t0 = clock();
    got = [];
    while etime(clock(), t0) < 10
      [cts, dsr, ring, cd] = uartbox;
      got = [cts dsr ring cd];
      if isequal(got, want)
        break;
      end
      pause(0.05);
    end
    if ~isequal(got, want)
      bad = [bad sprintf(' LINES %s gave Getflag %s;', mat2str(rows(r, :)), mat2str(got))];
    end
  end
  clear uartbox
  if isempty(bad)
    disp(['ok Getflag follows LINES on ' ports{k}]);
  else
    disp(['FAIL Getflag on ' ports{k} ':' bad]);
    fails = fails + 1;
  end
end
exit(fails > 0);
