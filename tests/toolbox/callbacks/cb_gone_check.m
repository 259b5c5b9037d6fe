% Called once, with the error's identifier and message, however often the
% callbacks run after; the byte from before is read, then the next call
% raises the error.
for i = 1:3
  uartboxcallbacks();
end
ev = e.UserData.Event;
check(e.UserData.Calls == 1 && strcmp(ev.ErrorID, 'uartbox:deviceGone') && ~isempty(strfind(ev.Message, 'reopen')) ...
      && isfield(ev, 'AbsTime'), 'ErrorOccurredFcn once, with the error', '%d calls', e.UserData.Calls);
check(isequal(read(e, 1), 65), 'the byte from before is still read');
expect_id = '';
try
  readline(e);
catch err
  expect_id = err.identifier;
end
check(strcmp(expect_id, 'uartbox:deviceGone'), 'the next call raises it', '%s', expect_id);
delete(e);
clear e ev
check(uartboxcallbacks() == 0 && isempty(engine_ports()), 'nothing left after delete');
disp('the error is checked');
